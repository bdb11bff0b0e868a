// The one appender of lines and records: a torn tail mended only once it is
// abandoned, never one still being written; no write through a link; no
// file left writable by group or others.
#include "process/append.h"

#include "kvtest.h"

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

void age_file(const std::string &path, int seconds) {
    struct timespec t[2] = {{time(nullptr) - seconds, 0}, {time(nullptr) - seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
}

// The same rule for a text file and a record file of 8-byte records: a tail
// left long ago or left just now (waited for until it settles) is mended, a
// tail finished while we wait is left whole.
TEST(AppendWhole, ATornTailIsMendedOnlyOnceAbandoned) {
    struct tail_case {
        const char *what;
        size_t unit;
        int age_s;           // age of the file's modification time (below 0: ahead)
        int finish_after_ms; // each piece of the rest of the tail written this much later; -1 never
        const char *after;
        bool logged;
        std::vector<const char *> pieces = {};
    } cases[] = {
        {"line left long ago", 0, 60, -1, "old\ntorn\nnew\n", true},
        {"line left just now", 0, 0, -1, "old\ntorn\nnew\n", true},
        // Stamped an hour ahead: written before the clock stepped back.
        {"line left before the clock stepped back", 0, -3600, -1, "old\ntorn\nnew\n", true},
        {"line in flight", 0, 0, 60, "old\ntorn-rest\nnew\n", false},
        {"record left long ago", 8, 60, -1, "AAAAAAAAnew-rec-", true},
        {"record left just now", 8, 0, -1, "AAAAAAAAnew-rec-", true},
        {"record left before the clock stepped back", 8, -3600, -1, "AAAAAAAAnew-rec-", true},
        {"record in flight", 8, 0, 60, "AAAAAAAAtorn-resnew-rec-", false},
        // Still growing well past the settling time: every change starts it anew.
        {"line growing", 0, 0, 300, "old\ntorn-a-b-c-d\nnew\n", false, {"-a", "-b", "-c", "-d\n"}},
        {"record growing", 8, 0, 300, "AAAAAAAAtorn1234new-rec-", false, {"1", "2", "3", "4"}},
    };
    for (const tail_case &c : cases) {
        SCOPED_TRACE(c.what);
        temp_site site;
        std::string path = site.write("logs/file", c.unit ? "AAAAAAAAtorn" : "old\ntorn");
        if (c.age_s) age_file(path, c.age_s);
        std::thread writer([&] {
            if (c.finish_after_ms < 0) return;
            std::vector<const char *> pieces = c.pieces;
            if (pieces.empty()) pieces.push_back(c.unit ? "-res" : "-rest\n");
            kv::unique_fd out(open(path.c_str(), O_WRONLY | O_APPEND));
            for (const char *piece : pieces) {
                std::this_thread::sleep_for(std::chrono::milliseconds(c.finish_after_ms));
                (void)!write(out.get(), piece, strlen(piece));
            }
        });
        EXPECT_TRUE(append_to_file(path, c.unit ? "new-rec-" : "new\n", c.unit, 0644, "file"));
        writer.join();
        EXPECT_EQ(site.log("file"), c.after);
        EXPECT_EQ(site.log("error.log").find("file ended in a torn") != std::string::npos, c.logged)
            << site.log("error.log");
    }
}

// A record lands where append_whole says, after an outside append too.
TEST(AppendWhole, TellsWhereTheRecordLanded) {
    temp_site site;
    std::string path = site.write("logs/recs", "AAAAAAAA");
    kv::unique_fd fd = open_for_append(path, 0644, "recs");
    ASSERT_TRUE(fd.ok());
    EXPECT_EQ(append_whole(fd.get(), "BBBBBBBB", 8, "recs"), 8);
    kv::unique_fd outside(open(path.c_str(), O_WRONLY | O_APPEND));
    ASSERT_EQ(write(outside.get(), "CCCCCCCC", 8), 8);
    EXPECT_EQ(append_whole(fd.get(), "DDDDDDDD", 8, "recs"), 24);
}

// Nothing is written through a final link or into a FIFO put in the file's
// place; error.log names the refusal. A file found writable by group or
// others loses those bits, said once.
TEST(OpenForAppend, RefusesLinksAndFifosAndDropsWriteBits) {
    temp_site site;
    std::string target = site.write("passwd", "root:x:0:0\n");
    std::string link = site.dir + "/logs/sysop.log";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_FALSE(append_to_file(link, "line\n", 0, 0644, "sysop.log"));
    EXPECT_EQ(site.log("../passwd"), "root:x:0:0\n");
    std::string fifo = site.dir + "/logs/xferlog";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    EXPECT_FALSE(append_to_file(fifo, "line\n", 0, 0644, "xferlog"));
    std::string errors = site.log("error.log");
    EXPECT_NE(errors.find("sysop.log: not opened for writing, " + link + " is a symbolic link"), std::string::npos);
    EXPECT_NE(errors.find("xferlog: not opened for writing, " + fifo + " is not a regular file"), std::string::npos);

    std::string open_file = site.write("logs/login.log", "");
    ASSERT_EQ(chmod(open_file.c_str(), 0666), 0);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(append_to_file(open_file, "line\n", 0, 0644, "login.log"));
    struct stat st;
    ASSERT_EQ(stat(open_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    errors = site.log("error.log");
    std::string said = "login.log was open to more than its mode 0644 allows (mode 0666): now 0644";
    EXPECT_NE(errors.find(said), std::string::npos);
    EXPECT_EQ(errors.find(said), errors.rfind(said));
    // A new file gets the mode asked for.
    EXPECT_TRUE(append_to_file(site.dir + "/logs/new.log", "line\n", 0, 0600, "new.log"));
    ASSERT_EQ(stat((site.dir + "/logs/new.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

} // namespace
