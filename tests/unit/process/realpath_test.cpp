#include "process/realpath.h"

#include "process/globals.h"
#include "process/util.h"

#include "tempdir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// A small site tree in a temporary directory. Absolute link targets are
// site paths; outside a chroot the site root is "/", so they name the
// temporary tree by its full path.
class RealPath : public ::testing::Test {
protected:
    temp_dir tmp;
    std::string t = tmp.path();

    void SetUp() override {
        fs::create_directories(t + "/site/a/b");
        fs::create_directories(t + "/site/d");
        fs::create_directories(t + "/site2");
        fs::create_directories(t + "/outside");
        fs::create_directory_symlink("d", t + "/site/l");                 // relative
        fs::create_directory_symlink(t + "/outside", t + "/site/abs");     // absolute, leaves home
        fs::create_directory_symlink(t + "/site/d", t + "/site/in");       // absolute, stays inside
        fs::create_directory_symlink("a/b", t + "/site/deep");
        fs::create_directory_symlink(t + "/site2", t + "/site/sib");      // sibling sharing the prefix
        fs::create_symlink("loop2", t + "/site/loop1");
        fs::create_symlink("loop1", t + "/site/loop2");
        set_home(t + "/site");
        kv_strncpy(currentdir, (t + "/site/a").c_str(), sizeof currentdir);
    }

    void set_home(const std::string& h) { kv_strncpy(home, h.c_str(), sizeof home); }
    std::string resolve(const std::string& p, int links) {
        char out[KV_PATH_MAX];
        return kv_real_path(p.c_str(), out, links);
    }
    void chain(int n) {
        // c0 -> c1 -> ... -> cN, cN a real directory.
        fs::create_directories(t + "/site/c" + std::to_string(n));
        for (int i = 0; i < n; ++i)
            fs::create_directory_symlink("c" + std::to_string(i + 1), t + "/site/c" + std::to_string(i));
    }
};

TEST_F(RealPath, JoinDotsAndLinks) {
    struct Case { const char *path; int links; std::string want; };
    const std::string s = t + "/site";
    const Case cases[] = {
        {"b", 1, s + "/a/b"},
        {"/b", 1, s + "/b"},
        {"//b", 0, s + "/b"},
        {"../../../x", 1, s + "/x"},
        {"../../../x", 0, s + "/x"},
        {"/", 1, s},
        {"", 1, s + "/a"},
        {"..", 0, s},              // a trailing ".." is collapsed in both modes
        {"/..", 0, s},
        {"../..", 1, s},
        {"./b/.", 0, s + "/a/b"},
        {"b/", 1, s + "/a/b"},
        {"/l/f", 1, s + "/d/f"},   // relative target, from the link's directory
        {"/l/f", 0, s + "/l/f"},   // without resolution the link is named
        {"/l", 0, s + "/l"},
        {"/in/f", 1, s + "/d/f"},  // absolute target, from the site root
        {"/abs/f", 1, t + "/outside/f"},
        {"/deep/../x", 1, s + "/a/x"}, // ".." after a link leaves the target
        {"/deep/../x", 0, s + "/x"},
        {"/abs/../../x", 1, "/tmp/x"}, // outside the home ".." is not held
        {"/loop1", 1, "/toomanysymlinks"},
        {"/loop1", 0, s + "/loop1"},
    };
    for (const Case& c : cases) EXPECT_EQ(resolve(c.path, c.links), c.want) << c.path << " links=" << c.links;
}

TEST_F(RealPath, RelativeToCurrentDirectory) {
    kv_strncpy(currentdir, (t + "/site").c_str(), sizeof currentdir);
    EXPECT_EQ(resolve("a/./b/", 1), t + "/site/a/b");
    EXPECT_EQ(resolve("a/./b/", 0), t + "/site/a/b");
}

TEST_F(RealPath, LinkLimit) {
    chain(20);
    EXPECT_EQ(resolve("/c0/f", 1), t + "/site/c20/f");
    EXPECT_EQ(symlinkcount, 20);
    fs::remove_all(t + "/site");
    fs::create_directories(t + "/site");
    chain(21);
    EXPECT_EQ(resolve("/c0/f", 1), "/toomanysymlinks");
}

TEST_F(RealPath, OverlongPathIsRefusedNotCut) {
    std::string longname(KV_PATH_MAX, 'x');
    EXPECT_EQ(resolve(longname, 1), "");
    EXPECT_EQ(resolve(longname, 0), "");
    std::string many;
    for (int i = 0; i < 1200; ++i) many += "/abc";
    EXPECT_EQ(resolve(many, 0), "");
    EXPECT_EQ(check_home(""), 0);
}

TEST_F(RealPath, HomeTestAtComponentBoundary) {
    const std::string s = t + "/site";
    struct Case { std::string path; int inside; };
    const Case cases[] = {
        {s, 1}, {s + "/", 1}, {s + "/x/y", 1},
        {s + "2", 0}, {s + "2/x", 0}, {t, 0}, {"/", 0}, {"", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(check_home(c.path.c_str()), c.inside) << c.path;
    set_home(s + "/");
    EXPECT_EQ(check_home((s + "/x").c_str()), 1);
    EXPECT_EQ(check_home((s + "2/x").c_str()), 0);
    set_home("/");
    EXPECT_EQ(check_home((s + "2/x").c_str()), 1);
}

TEST_F(RealPath, RestrictHome) {
    const std::string s = t + "/site";
    struct Case { const char *path; std::string want; };
    const Case cases[] = {
        {"/a/b", s + "/a/b"},
        {"/l", s + "/d"},
        {"/abs/f", s},  // link out of the home
        {"/sib/x", s},  // link to a sibling that shares the prefix
        {"/loop1", s},
        {"/", s},
    };
    for (const Case& c : cases) {
        char out[KV_PATH_MAX];
        EXPECT_EQ(restrict_home(c.path, out), c.want) << c.path;
    }
}

} // namespace
