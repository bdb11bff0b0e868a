/*
 * Tests loading, locking, rewriting and recognising group files in a test site directory, through
 * a fixture built on GroupSite that adds a mode check. Each test writes files with put, calls the
 * group-file functions, then checks the loaded record gf, the files on disk and error.log. The
 * lock tests rely on a lock file holding the pid of its holder.
 */
#include "accounts/grouprec.h"
#include "group_site.h"
#include "accounts/groupfile.h"
#include "accounts/grouplock.h"

namespace {

class GroupFile : public GroupSite {
protected:
    // Keeps only permission bits (07777), dropping the file-type bits, so results compare directly
    // with values such as 0644.
    mode_t mode_of(const std::string &rel) {
        struct stat st;
        stat((dir + "/" + rel).c_str(), &st);
        return st.st_mode & 07777;
    }
};

TEST_F(GroupFile, LoadStartValuesAndPartialLines) {
    // Each row is file text and the fields it should load. Row one shows GROUP stopping at "#" and
    // GROUPNFO trimmed with spaces collapsed. Row three shows fields beyond the fourth ignored, a
    // lower-case "slots" line not applied (slots stays 5) and a size past 32 bits kept. Row four
    // shows comments, blank lines and unknown words leaving slots at -1 and the rest at zero.
    struct { const char *text; int slots, leech, allot; uint64_t max; const char *comment, *nfo; int simult; } cases[] = {
        {"GROUP  The   staff  # comment\nGROUPNFO  Site   staff   only \n", -1, 0, 0, 0, "The staff", "Site staff only", 0},
        {"SLOTS 5 2\nSIMULT 3\n", 5, 2, 0, 0, "", "", 3},
        {"SLOTS 5 -2 -2 4294967296 9 9 9\nslots 1\n", 5, -2, -2, 4294967296ull, "", "", 0},
        {"# SLOTS 7\n\nJUNK a b\n", -1, 0, 0, 0, "", "", 0},
    };
    for (auto &c : cases) {
        put("groups/Staff", c.text);
        ASSERT_EQ(load_groupfile("Staff"), 0) << c.text;
        EXPECT_STREQ(gf.name, "Staff");
        EXPECT_EQ(gf.slots, c.slots) << c.text;
        EXPECT_EQ(gf.leech_slots, c.leech) << c.text;
        EXPECT_EQ(gf.allotment_slots, c.allot) << c.text;
        EXPECT_EQ(gf.max_allotment_size, c.max) << c.text;
        EXPECT_STREQ(gf.comment, c.comment) << c.text;
        EXPECT_STREQ(gf.description, c.nfo) << c.text;
        EXPECT_EQ(gf.max_logins, c.simult) << c.text;
    }
    // A missing file, an empty file and a name with a path all load as failure (1).
    EXPECT_EQ(load_groupfile("nothere"), 1);
    EXPECT_NE(log("error.log").find("Err: Groupfile for nothere could not be opened."), std::string::npos);
    put("groups/empty", "");
    EXPECT_EQ(load_groupfile("empty"), 1);
    EXPECT_EQ(load_groupfile("../group"), 1);
}

TEST_F(GroupFile, WriteRoundTripAndLock) {
    put("groups/Staff", "GROUP\nGROUPNFO Site   staff\n");
    ASSERT_EQ(lockload_groupfile("Staff"), 0);
    EXPECT_EQ(get("groups/Staff.lock"), std::to_string(getpid()));
    // Past 31 bits, so the value must survive both the write and the reload.
    gf.max_allotment_size = 3000000000ull; // beyond 31 bits
    gf.slots = 4;
    ASSERT_EQ(update_groupfile(gf), 0);
    EXPECT_FALSE(exists("groups/Staff.lock"));
    // An empty comment is written as the name.
    EXPECT_EQ(get("groups/Staff"), "GROUP Staff\nSLOTS 4 0 0 3000000000\nGROUPNFO Site staff\nSIMULT 0\n");
    // The rewritten file is 0644.
    EXPECT_EQ(mode_of("groups/Staff"), 0644u);
    ASSERT_EQ(load_groupfile("Staff"), 0);
    EXPECT_EQ(gf.max_allotment_size, 3000000000ull);

    // Not in the site group file (or not spelled exactly): no lock at all.
    put("groups/ghost", "GROUP ghost\n");
    EXPECT_EQ(lock_groupfile("ghost"), 1);
    EXPECT_EQ(lock_groupfile("staff"), 1);
    EXPECT_FALSE(exists("groups/ghost.lock"));
    EXPECT_FALSE(exists("groups/staff.lock"));

    // A live holder keeps its lock; a dead one loses it with a warning.
    put("groups/Staff.lock", std::to_string(getppid()));
    // The parent process is alive, so its lock is kept and the call fails.
    EXPECT_EQ(lock_groupfile("Staff"), 1);
    EXPECT_EQ(get("groups/Staff.lock"), std::to_string(getppid()));
    put("groups/Staff.lock", std::to_string(dead_pid()));
    EXPECT_EQ(lock_groupfile("Staff"), 0);
    EXPECT_NE(log("error.log").find(" --> WARNING: Forcing unlock for group Staff! <--- "), std::string::npos);
    unlock_groupfile("Staff");
    EXPECT_FALSE(exists("groups/Staff.lock"));
}

TEST_F(GroupFile, RewriteRefusesOddFilesAndFixesMode) {
    // A directory where the group file should be: the rewrite fails but still removes the lock.
    mkdir((dir + "/groups/users").c_str(), 0755);
    group_rec g{};
    kv_strncpy(g.name, "users", sizeof g.name);
    ASSERT_EQ(lock_groupfile("users"), 0);
    EXPECT_EQ(update_groupfile(g), 1);
    EXPECT_FALSE(exists("groups/users.lock"));
    EXPECT_NE(log("error.log").find("is not a regular file"), std::string::npos);

    put("groups/Staff", "GROUP x\n");
    // A 0600 file is rewritten as 0644, with a line in error.log.
    chmod((dir + "/groups/Staff").c_str(), 0600);
    kv_strncpy(g.name, "Staff", sizeof g.name);
    ASSERT_EQ(lock_groupfile("Staff"), 0);
    EXPECT_EQ(update_groupfile(g), 0);
    EXPECT_EQ(mode_of("groups/Staff"), 0644u);
    EXPECT_NE(log("error.log").find("instead of 644 or better"), std::string::npos);
}

TEST_F(GroupFile, IsGroupFile) {
    put("groups/Staff", "x");
    put("groups/Staff.LOCK", "1");
    mkdir((dir + "/groups/adir").c_str(), 0755);
    // Only an exact name of a regular file counts: not an upper-case lock suffix, a directory, a
    // missing name, a path, a colon or an empty name.
    struct { const char *name; int is; } cases[] = {
        {"Staff", 1}, {"Staff.LOCK", 0}, {"adir", 0}, {"none", 0}, {"../groups/Staff", 0}, {"a:b", 0}, {"", 0},
    };
    for (auto &c : cases) EXPECT_EQ(isgroupfile(c.name), c.is) << c.name;
}

} // namespace
