/*
 * Runs ls against a throw-away home under UTC, sending its output through ls_fd and the ascii send
 * buffer into a temporary file that run splits at CR LF. SetUp and TearDown reset the ACL, colour,
 * switches and directory-size globals and restore TZ, so no case sees another's settings. The
 * cases cover sort flags, long-line fields, time and mode texts, recursion, confinement to the
 * home, hidden files, directory sizes, indicators, columns and hostile names.
 */
#include "files/ls.h"

#include "process/config.h"
#include "process/globals.h"
#include "session/login.h"
#include "wire/reply.h"
#include "process/util.h"

#include "tempdir.h"
#include "files/lsfields.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A home with files of known sizes and times; the listing is written to a
// temporary file and read back line by line.
class Lister : public ::testing::Test {
protected:
    temp_dir tmp;
    std::string h = tmp.path() + "/home";
    time_t now = time(nullptr);

    std::string saved_tz;
    bool had_tz = false;

    // TZ is saved before UTC is forced so that TearDown can restore or unset it; tzset makes the
    // time conversions pick up the change, which the expected time texts depend on.
    void SetUp() override {
        if (const char *tz = getenv("TZ")) {
            had_tz = true;
            saved_tz = tz;
        }
        setenv("TZ", "UTC", 1);
        tzset();
        fs::create_directories(h + "/sub/deeper");
        file("old", 300, 1736035200);   // 2025-01-05
        file("new", 100, now - 3600);
        file("mid", 200, now - 7200);
        file(".hidden", 1, now - 60);
        file("sub/inner", 10, now);
        // Both home and currentdir point at h, so relative arguments resolve inside the home and
        // shown paths start at the home's root.
        kv_strncpy(home, h.c_str(), sizeof home);
        kv_strncpy(currentdir, h.c_str(), sizeof currentdir);
        cleanup_acl();
        usecolor = 0;
        switches[0] = 0;
        use_dir_size = 0;
    }
    void TearDown() override {
        cleanup_acl();
        usecolor = 0;
        use_dir_size = 0;
        if (had_tz) setenv("TZ", saved_tz.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

    // The sizes 300, 100 and 200 and the times are chosen so that name, time and size orders all
    // differ.
    void file(const std::string& rel, size_t size, time_t mtime) {
        std::ofstream(h + "/" + rel) << std::string(size, 'x');
        set_time(rel, mtime);
    }
    void set_time(const std::string& rel, time_t t) {
        struct timespec ts[2] = {{t, 0}, {t, 0}};
        // AT_SYMLINK_NOFOLLOW stamps a link itself rather than what it leads to.
        utimensat(AT_FDCWD, (h + "/" + rel).c_str(), ts, AT_SYMLINK_NOFOLLOW);
    }
    void config(const std::string& text) {
        std::string p = tmp.path() + "/korvex.conf";
        std::ofstream(p) << text;
        // A config that readacl does not accept with 1 fails the test here.
        ASSERT_EQ(readacl(p.c_str()), 1);
    }

    // The listing as lines without "\r\n"; `result` gets ls's result.
    std::vector<std::string> run(const std::string& args, int nlst = 0, int *result = nullptr) {
        std::string out = tmp.path() + "/out";
        int fd = open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // ls writes to ls_fd; it is set back to 1 afterwards.
        ls_fd = fd;
        int r = ls(args.c_str(), nlst);
        // Output may still sit in ascii_sendbuffer after ls returns; without this flush the tail
        // of the listing would never reach the file.
        flush_write_buffer(ascii_sendbuffer, &ascii_sendoffset, fd);
        close(fd);
        ls_fd = 1;
        if (result) *result = r;
        std::string text = tmp.read("out");
        // A coloured listing ends by resetting the colour.
        if (text.size() >= 4 && text.compare(text.size() - 4, 4, "\x1b[0m") == 0) text.resize(text.size() - 4);
        std::vector<std::string> lines;
        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find("\r\n", pos);
            // A trailing fragment without CR LF fails the case and is dropped.
            EXPECT_NE(end, std::string::npos) << "line without CR LF: " << text.substr(pos);
            if (end == std::string::npos) break;
            lines.push_back(text.substr(pos, end - pos));
            pos = end + 2;
        }
        return lines;
    }
    // The name column of long-format lines (the text after the time).
    static std::vector<std::string> long_names(const std::vector<std::string>& lines) {
        std::vector<std::string> out;
        for (const std::string& l : lines) {
            if (l.rfind("total ", 0) == 0) continue;
            std::istringstream in(l);
            std::string w;
            for (int i = 0; i < 8 && in >> w; ++i) {}
            std::string rest;
            std::getline(in, rest);
            out.push_back(rest.empty() ? rest : rest.substr(1));
        }
        return out;
    }
};

using names = std::vector<std::string>;

TEST_F(Lister, DotEntriesAndSortOrders) {
    struct Case { const char *args; names want; };
    const Case cases[] = {
        {"-l", {"mid", "new", "old", "sub"}},
        {"-la", {".", "..", ".hidden", "mid", "new", "old", "sub"}},
        {"-lA", {".hidden", "mid", "new", "old", "sub"}},
        {"-lt", {"sub", "new", "mid", "old"}},
        {"-ltr", {"old", "mid", "new", "sub"}},
        {"-lr", {"sub", "old", "new", "mid"}},
    };
    // sub is stamped now, making it the newest entry, so -lt puts it first and -ltr last.
    set_time("sub", now);
    for (const Case& c : cases) EXPECT_EQ(long_names(run(c.args)), c.want) << c.args;
}

TEST_F(Lister, SizeOrderAboveFourGigabytes) {
    int fd = open((h + "/huge").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    // 5 << 30 is 5368709120, beyond 32 bits, so both the size sort and the printed size need
    // 64-bit values; lines[1] is checked because lines[0] is the total line.
    ASSERT_EQ(ftruncate(fd, 5LL << 30), 0); // sparse: costs no disk
    close(fd);
    auto lines = run("-lS");
    EXPECT_EQ(long_names(lines), (names{"huge", "sub", "old", "mid", "new"}));
    EXPECT_NE(lines[1].find(" 5368709120 "), std::string::npos) << lines[1];
}

TEST_F(Lister, LongLineFields) {
    struct stat st;
    ASSERT_EQ(stat((h + "/old").c_str(), &st), 0);
    // The group id 305 gives "300" in the group column and "Dl:5" in the coloured line.
    ASSERT_EQ(chown((h + "/old").c_str(), 4321, 305), 0);
    auto lines = run("-ln old");
    ASSERT_EQ(lines.size(), 1u); // a file named alone: no total line
    // Owner and the group's hundreds; the last two digits count downloads.
    EXPECT_EQ(lines[0], "-rw-r--r--   1 4321     300           300 Jan  5  2025 /old");

    usecolor = 1;
    lines = run("-ln old");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("-rw-r--r-- Dl:5 4321     300 "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("\x1b[0m/old\x1b[0m"), std::string::npos) << lines[0];
    // The second argument 1 selects NLST mode.
    lines = run("-ln old", 1); // NLST mode never colours
    EXPECT_EQ(lines[0].find('\x1b'), std::string::npos);
}

TEST_F(Lister, TimeTexts) {
    struct Case { time_t t; const char *want; };
    // The limits are 15552000 seconds (180 days) back and one hour ahead: exactly 180 days old
    // shows the year, one second younger shows the clock; 3600 seconds ahead shows the clock, 3601
    // the year.
    const time_t base = 1765000000; // 2025-12-06 05:46:40 UTC
    const Case cases[] = {
        {base - 3600, "Dec  6 04:46"},
        {base - 15552000 + 1, "Jun  9 05:46"},
        {base - 15552000, "Jun  9  2025"},
        {base + 3600, "Dec  6 06:46"},
        {base + 3601, "Dec  6  2025"},
    };
    for (const Case& c : cases) EXPECT_EQ(ls_time_text(c.t, base), c.want) << c.t;
}

TEST_F(Lister, ModeTexts) {
    struct Case { mode_t mode; const char *want; };
    // Set-id and sticky bits take the execute slot: lower case when execute is also set, upper
    // case when not.
    const Case cases[] = {
        {S_IFREG | 04755, "-rwsr-xr-x"}, {S_IFREG | 02644, "-rw-r-Sr--"}, {S_IFDIR | 01777, "drwxrwxrwt"},
        {S_IFDIR | 01776, "drwxrwxrwT"}, {S_IFLNK | 0777, "lrwxrwxrwx"}, {S_IFIFO | 0600, "prw-------"},
        {S_IFSOCK | 0755, "srwxr-xr-x"}, {S_IFCHR | 0620, "crw--w----"}, {S_IFBLK | 0660, "brw-rw----"},
    };
    for (const Case& c : cases) {
        // Ten mode characters plus the terminating NUL.
        char out[11];
        mode_string(c.mode, out);
        EXPECT_STREQ(out, c.want);
    }
}

TEST_F(Lister, HeadersAndRecursion) {
    // A directory alone has no header; with R each subdirectory gets one.
    auto lines = run("-1");
    EXPECT_EQ(lines, (names{"mid", "new", "old", "sub"}));
    lines = run("-1R");
    // Each subdirectory section follows an empty line and a home-relative "/path:" header; deeper
    // is empty, so its header ends the listing.
    EXPECT_EQ(lines, (names{"mid", "new", "old", "sub", "", "/sub:", "deeper", "inner", "", "/sub/deeper:"}));
    // Recursion does not follow a link out of the home.
    fs::create_directories(tmp.path() + "/outside/x");
    fs::create_directory_symlink(tmp.path() + "/outside", h + "/sub/away");
    // Even with -L, the link away leads out of the home, so no "away:" section may appear.
    lines = run("-1RL sub");
    for (const std::string& l : lines) EXPECT_EQ(l.find("away:"), std::string::npos) << l;
}

TEST_F(Lister, PathsStayInTheHome) {
    fs::create_directories(tmp.path() + "/outside");
    std::ofstream(tmp.path() + "/outside/secret") << "s";
    fs::create_directory_symlink(tmp.path() + "/outside", h + "/away");
    // Upward steps, a rooted path with .., a link out of the home and the host path of the home;
    // none may list secret.
    for (const char *path : {"../../outside", "/../..", "away", h.c_str()}) {
        auto lines = run(std::string("-1 ") + path);
        for (const std::string& l : lines) EXPECT_NE(l, "secret") << path;
    }
    // Paths are shown relative to the home.
    EXPECT_EQ(long_names(run("-l /sub/inner")), (names{"/sub/inner"}));
    EXPECT_EQ(long_names(run("-ld /")), (names{"/"}));
}

TEST_F(Lister, HiddenFilesDirectorySizesAndIndicators) {
    // hidden_files hides *.tmp under sub from listings, and the use_dir_size line together with
    // use_dir_size = 2 shows a directory's file content size in K.
    config("hidden_files " + h + "/sub *.tmp\nuse_dir_size K " + h + "\n");
    use_dir_size = 2;
    std::ofstream(h + "/sub/x.tmp") << std::string(3000, 'x');
    std::ofstream(h + "/sub/y") << std::string(3000, 'y');
    EXPECT_EQ(run("-1 sub"), (names{"deeper", "inner", "y"}));
    auto lines = run("-l");
    // Five lines: total, mid, new, old, sub; sub sorts last at index 4. 6010 bytes divided by 1024
    // rounds down to 5.
    ASSERT_EQ(lines.size(), 5u);
    // sub holds 10 + 3000 + 3000 bytes of files (the hidden one counts): 5 K.
    EXPECT_NE(lines[4].find("        5 "), std::string::npos) << lines[4];

    fs::create_symlink("old", h + "/ln");
    chmod((h + "/new").c_str(), 0755);
    // -F adds @ to links, * to executables and / to directories.
    EXPECT_EQ(run("-1F"), (names{"ln@", "mid", "new*", "old", "sub/"}));
    lines = run("-lF");
    // lines[1] is ln, since lines[0] is the total line and ln sorts before mid.
    EXPECT_NE(lines[1].find(" ln -> old"), std::string::npos) << lines[1];
    // Named as the argument, a link is listed as what it leads to.
    EXPECT_EQ(long_names(run("-l ln")), (names{"/old"}));
}

TEST_F(Lister, ColumnsAndHostileNames) {
    fs::remove_all(h);
    fs::create_directories(h);
    for (const char *n : {"a", "bb", "ccc"}) std::ofstream(h + "/" + n) << "x";
    // Every column is five wide here: the three-letter name plus two spaces.
    EXPECT_EQ(run("-C"), (names{"a    bb   ccc"}));
    // A CR LF in a name would forge a reply line on the control connection; each control character
    // is shown as '?'.
    std::ofstream(h + "/evil\r\n213 fake") << "x";
    auto lines = run("-1");
    EXPECT_EQ(lines, (names{"a", "bb", "ccc", "evil??213 fake"}));
    // Long option strings and unknown letters are harmless.
    int r = 0;
    // 100000 unknown option letters still give result 0; a missing path gives 1.
    run("-" + std::string(100000, 'Z') + " .", 0, &r);
    EXPECT_EQ(r, 0);
    run("-l nothing-here", 0, &r);
    EXPECT_EQ(r, 1);
}

} // namespace
