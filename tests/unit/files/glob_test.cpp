#include "files/glob.h"

#include "process/globals.h"
#include "process/util.h"

#include "tempdir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using names = std::vector<std::string>;

// A home with a few files and directories, and a directory outside it that
// a link inside points to.
class Glob : public ::testing::Test {
protected:
    temp_dir tmp;
    std::string h = tmp.path() + "/home";

    void SetUp() override {
        for (const char *d : {"incoming", "rel1", "rel2", "rel3", "dots"}) fs::create_directories(h + "/" + d);
        fs::create_directories(tmp.path() + "/outside");
        for (const char *f : {"b.nfo", "a.nfo", "rel1/x.sfv", "rel2/y.sfv", "rel2/z.txt", "dots/.hidden",
                              "dots/shown", "a1", "a2", "b2", "b1"})
            touch(h + "/" + f);
        touch(tmp.path() + "/outside/secret.sfv");
        fs::create_directory_symlink(tmp.path() + "/outside", h + "/out");
        kv_strncpy(home, h.c_str(), sizeof home);
        kv_strncpy(currentdir, h.c_str(), sizeof currentdir);
    }
    static void touch(const std::string& p) { std::ofstream(p) << "x"; }
};

TEST_F(Glob, ExpandsLikeAShell) {
    struct Case { const char *pattern; names want; };
    const Case cases[] = {
        {"*.nfo", {"a.nfo", "b.nfo"}},
        {"{b,a}.txt", {"b.txt", "a.txt"}},          // literal alternatives, in their order
        {"{b*,a?}", {"b.nfo", "b1", "b2", "a1", "a2"}}, // each alternative sorted on its own
        {"~/incoming", {"/incoming"}},
        {"~", {"/"}},
        {"*/*.sfv", {"rel1/x.sfv", "rel2/y.sfv"}},  // descends only into directories, keeps existing files
        {"rel[12]/[xz]*", {"rel1/x.sfv", "rel2/z.txt"}},
        {"*/", {"dots/", "incoming/", "rel1/", "rel2/", "rel3/"}}, // "out" leads outside the home
        {"dots/.*", {"dots/.", "dots/..", "dots/.hidden"}},
        {"dots/*", {"dots/shown"}},
        {"{", {"{"}},
        {"plain", {"plain"}},
    };
    for (const Case& c : cases) {
        auto got = ftpglob(c.pattern);
        ASSERT_TRUE(got) << c.pattern;
        EXPECT_EQ(globerr, nullptr) << c.pattern;
        EXPECT_EQ(*got, c.want) << c.pattern;
    }
}

TEST_F(Glob, NoMatchAndBadDirectories) {
    EXPECT_FALSE(ftpglob("nomatch*"));
    EXPECT_EQ(globerr, nullptr);
    for (const char *p : {"nodir/*", "a.nfo/*"}) {
        ftpglob(p);
        ASSERT_NE(globerr, nullptr) << p;
        EXPECT_STREQ(globerr, "Bad directory components") << p;
    }
}

// The link "out" leads outside the home: nothing behind it is read, whether
// named literally or reached by a wildcard.
TEST_F(Glob, NeverReadsOutsideTheHome) {
    ftpglob("out/*");
    EXPECT_STREQ(globerr, "Bad directory components");
    EXPECT_FALSE(ftpglob("*/secret*"));
    auto up = ftpglob("../../*");
    ASSERT_TRUE(up);
    for (const std::string& n : *up) EXPECT_EQ(n.find("outside"), std::string::npos) << n;
}

TEST_F(Glob, HostilePatternsHitTheCaps) {
    std::string many;
    for (int i = 0; i < 24; ++i) many += "{a,b}";
    auto start = std::chrono::steady_clock::now();
    ftpglob((many + "*").c_str());
    EXPECT_STREQ(globerr, "Arguments too long");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));

    // "." and ".." match ".*" everywhere: 2^30 roads through the same few
    // directories.
    std::string dots;
    for (int i = 0; i < 30; ++i) dots += ".*/";
    start = std::chrono::steady_clock::now();
    ftpglob((dots + "x*").c_str());
    EXPECT_STREQ(globerr, "Arguments too long");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    // Stars between them: every name is looked up on every road.
    start = std::chrono::steady_clock::now();
    ftpglob("*/*/.*/.**/.*/*/.**/.*/.**/*/.*/*{,}/.*/*Z/");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));

    ftpglob((std::string(9000, 'x') + "*").c_str());
    EXPECT_STREQ(globerr, "Pathname too long");

    // Unbalanced braces add nothing and are no error.
    auto open = ftpglob("{a,b");
    ASSERT_TRUE(open);
    EXPECT_TRUE(open->empty());
}

} // namespace
