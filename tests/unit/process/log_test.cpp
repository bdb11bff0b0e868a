#include "process/log.h"
#include "wire/reply.h"

#include "kvtest.h"

#include <ctime>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <regex>
#include <sys/stat.h>

namespace {

TEST(KvLog, PrefixPerLevel) {
    time_t t = 1765548500; // any fixed time; the date text comes from ctime
    char date[32];
    ctime_r(&t, date);
    std::string d(date, 24);
    EXPECT_EQ(kv_log_prefix(0, t, 123), "");
    EXPECT_EQ(kv_log_prefix(1, t, 123), d + " ");
    EXPECT_EQ(kv_log_prefix(2, t, 123), d + " [123   ] ");
    EXPECT_EQ(kv_log_prefix(2, t, 12345678), d + " [123456] ");
    EXPECT_EQ(kv_log_prefix(7, t, 123), "");
}

TEST(KvLog, LineIsShiftedByTheSiteTimezone) {
    temp_site site;
    zonecorr = 2 * 3600;
    time_t before = time(nullptr);
    kv_log(2, "error.log", "hello %d", 5);
    kv_log(0, "korvex.log", "bare");
    zonecorr = 0;
    std::smatch m;
    std::string line = site.log("error.log");
    ASSERT_TRUE(std::regex_match(line, m, std::regex(R"((\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}) \[(\d+) *\] hello 5\n)")))
        << line;
    EXPECT_EQ(std::stol(m[2]), getpid());
    struct tm tm {};
    ASSERT_NE(strptime(m[1].str().c_str(), "%a %b %d %H:%M:%S %Y", &tm), nullptr);
    tm.tm_isdst = -1;
    long shift = static_cast<long>(mktime(&tm) - before);
    EXPECT_GE(shift, 7200 - 2);
    EXPECT_LE(shift, 7200 + 2);
    EXPECT_EQ(site.log("korvex.log"), "bare\n");
}

// Lines held at start-up go, in order, to the logs of the datapath known at
// the release, not to the one that held when they were logged.
TEST(KvLog, HeldLinesGoWhereTheLogsAreAtTheRelease) {
    temp_site early, site;
    kv_strncpy(datapath, early.dir.c_str(), sizeof datapath);
    kv_log_hold();
    kv_log(0, "error.log", "first");
    kv_log(0, "login.log", "second");
    kv_log(0, "error.log", "third");
    EXPECT_EQ(early.log("error.log"), "");
    kv_strncpy(datapath, site.dir.c_str(), sizeof datapath);
    EXPECT_EQ(site.log("error.log"), "");
    kv_log_release();
    EXPECT_EQ(site.log("error.log"), "first\nthird\n");
    EXPECT_EQ(site.log("login.log"), "second\n");
    kv_log(0, "error.log", "after");
    EXPECT_EQ(site.log("error.log"), "first\nthird\nafter\n");
    EXPECT_EQ(early.log("error.log"), "");
}

// A last line without its line feed that has sat untouched is torn: the
// next line starts on a line of its own. One written a moment ago may be
// another process's line still being copied in: it is given a moment to
// end itself, and closed when nobody does.
TEST(KvLog, ALineAfterATornOneStartsWhole) {
    temp_site site;
    struct case_t {
        const char *before;
        time_t age;
        const char *after;
    } cases[] = {
        {"old\n", 60, "old\nnew\n"},
        {"torn", 60, "torn\nnew\n"},
        {"writing", 0, "writing\nnew\n"},
        {"", 60, "new\n"},
    };
    for (const case_t &c : cases) {
        std::string path = site.write("logs/korvex.log", c.before);
        struct timespec t[2] = {{time(nullptr) - c.age, 0}, {time(nullptr) - c.age, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
        kv_log(0, "korvex.log", "new");
        EXPECT_EQ(site.log("korvex.log"), c.after) << c.before;
    }
}

// Runs `fn` with the control connection (descriptor 1) sent to /dev/null.
template <class F> void quietly(F fn) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    fn();
}

TEST(KvLogDeathTest, AssertAndFatalLogAndEndTheSession) {
    temp_site site;
    EXPECT_EXIT(quietly([] { my_assert_fail("p != 0", "src/core/foo.cpp", 12, "bar"); }),
                ::testing::ExitedWithCode(0), "");
    EXPECT_NE(site.log("error.log").find("] ASSERT: (p != 0) in file foo line 12 inside function bar\n"),
              std::string::npos);
    EXPECT_EXIT(quietly([] { fatal("Ran out of memory."); }), ::testing::ExitedWithCode(0), "");
    EXPECT_NE(site.log("error.log").find("] called fatal() with Ran out of memory.\n"), std::string::npos);
}

} // namespace
