/*
 * Checks the group membership rules. It covers isgroup lookups with private groups, group slots
 * with their gadmin marks and compaction, is_gadmin_of with its locking modes, privpath checks on
 * paths, the per-group login limit read from the online table, and the layout of the group listing
 * reply. SetUp configures private groups, the chgrp restriction and three private paths, and
 * writes the Staff and users group files. Tests fill the user records ug, uf or local ones through
 * set_groups.
 */
#include "capture.h"
#include "session/online.h"
#include "group_site.h"
#include "reply_numbers.h"
#include "accounts/groupfile.h"
#include "accounts/grouplock.h"
#include "accounts/membership.h"
#include "db/online_shm.h"

#include <vector>
#include "admin/groupcmds.h"

namespace {

class Membership : public GroupSite {
protected:
    void SetUp() override {
        GroupSite::SetUp();
        // The bare "privgroup" line ends the list, so Late after it is unknown. "-chgrp-priv
        // -root" leaves private groups to root when chgrp is set. The privpath lines give
        // /site/priv to Staff, /site/open/ to everyone and /site/none to no one.
        config("privgroup Secret the hidden ones\nprivgroup Other\nprivgroup\nprivgroup Late\n"
               "-chgrp-priv -root\n"
               "privpath /site/priv =Staff 1\nprivpath /site/open/ *\nprivpath /site/none !*\n");
        put("groups/Staff", "GROUP Staff\nSLOTS 3\n");
        put("groups/users", "GROUP users\n");
    }
    // Fills slots from index 0 only; slots past the list keep what they held, which SlotsAndMarks
    // relies on when it reuses uf.
    static void set_groups(user_rec &u, std::vector<std::pair<const char *, int>> slots) {
        for (size_t i = 0; i < slots.size(); ++i) {
            set_field(u.groups[i], slots[i].first);
            u.gadmin[i] = static_cast<int16_t>(slots[i].second);
        }
    }
};

TEST_F(Membership, IsGroup) {
    // isgroup returns 1 for a public group, 2 for a private one and 0 when refused. When exact is
    // 0 it compares names ignoring case and copies the stored spelling into the buffer.
    struct { const char *name; int priv, chgrp, exact; const char *user; int result; const char *spelled; } cases[] = {
        {"Staff", 0, 0, 1, "x", 1, "Staff"},
        {"staff", 0, 0, 1, "x", 0, "staff"},
        {"STAFF", 0, 0, 0, "x", 1, "Staff"},   // stored spelling copied back
        {"secret", 0, 0, 0, "x", 0, "secret"}, // private groups only with priv
        {"secret", 1, 0, 0, "x", 2, "Secret"},
        {"secret", 1, 1, 0, "x", 0, "secret"}, // needs -chgrp-priv
        {"secret", 1, 1, 0, "root", 2, "Secret"},
        {"Late", 1, 0, 1, "x", 0, "Late"},     // after the list's end
        {"", 1, 0, 0, "x", 0, ""},
    };
    for (auto &c : cases) {
        set_field(uf.name, c.user);
        char name[24];
        // isgroup may rewrite the name, so it works on a writable copy.
        kv_strncpy(name, c.name, sizeof name);
        EXPECT_EQ(isgroup(name, c.priv, c.chgrp, c.exact), c.result) << c.name << " " << c.user;
        EXPECT_STREQ(name, c.spelled) << c.name;
    }
}

TEST_F(Membership, SlotsAndMarks) {
    set_groups(ug, {{"users", 0}, {"Staff", 1}});
    set_field(ug.private_groups[0], "Secret");
    // isingroup looks at both the regular and the private slots, and matches case-sensitively.
    EXPECT_EQ(isingroup("Staff"), 1);
    EXPECT_EQ(isingroup("Secret"), 1);
    EXPECT_EQ(isingroup("staff"), 0);
    EXPECT_EQ(isgadmin(&ug, "Staff"), 1);
    EXPECT_EQ(isgadmin(&ug, "users"), 0);

    char dst[24] = "";
    // first_gadmin_group reads the session record uf, which holds no groups yet, so it finds none.
    EXPECT_EQ(first_gadmin_group(dst), 0);
    set_groups(uf, {{"users", 0}, {"", 1}, {"Staff", 1}}); // readers stop at the first empty slot
    EXPECT_EQ(first_gadmin_group(dst), 0);
    set_groups(uf, {{"users", 0}, {"Staff", 1}});
    EXPECT_EQ(first_gadmin_group(dst), 1);
    EXPECT_STREQ(dst, "Staff");

    // Gaps close; marks move with their slots.
    user_rec u{};
    // Worked compaction: a, "", b, "", "", c becomes a, b, c. b's and c's marks move to slots 1
    // and 2, slot 5's mark is cleared, and private group p moves from slot 2 to slot 0.
    set_groups(u, {{"a", 0}, {"", 0}, {"b", 1}, {"", 0}, {"", 0}, {"c", 1}});
    set_field(u.private_groups[2], "p");
    compact_groups(&u, true);
    EXPECT_STREQ(u.groups[0], "a");
    EXPECT_STREQ(u.groups[1], "b");
    EXPECT_STREQ(u.groups[2], "c");
    EXPECT_STREQ(u.groups[3], "");
    EXPECT_EQ(u.gadmin[1], 1);
    EXPECT_EQ(u.gadmin[2], 1);
    EXPECT_EQ(u.gadmin[5], 0);
    EXPECT_STREQ(u.private_groups[0], "p");
}

TEST_F(Membership, GadminOf) {
    user_rec admin{}, target{}, other{};
    set_groups(admin, {{"users", 0}, {"Staff", 1}});
    set_groups(target, {{"Staff", 0}});
    set_groups(other, {{"users", 0}});
    set_field(admin.flags, "3");
    // Mode 0 only compares. Modes 1 and 2 also lock the target's group file and load it into gf
    // (Staff's SLOTS 3), so the caller must call unlock_groupfile afterwards.
    EXPECT_EQ(is_gadmin_of(&admin, &target, 0), -1); // no gadmin flag
    set_field(admin.flags, "23");
    EXPECT_EQ(is_gadmin_of(&admin, &target, 0), 1);
    EXPECT_EQ(is_gadmin_of(&admin, &other, 0), 0);   // only marked groups count
    EXPECT_EQ(is_gadmin_of(&admin, &other, 2), 0);

    EXPECT_EQ(is_gadmin_of(&admin, &target, 1), 1);  // locked and loaded
    EXPECT_TRUE(exists("groups/Staff.lock"));
    EXPECT_EQ(gf.slots, 3);
    unlock_groupfile("Staff");
    EXPECT_EQ(is_gadmin_of(&admin, &target, 2), 1);
    unlock_groupfile("Staff");

    // A siteop without the gadmin flag: mode 2 takes the primary group's file.
    set_field(admin.flags, "1");
    EXPECT_EQ(is_gadmin_of(&admin, &other, 2), 1);
    unlock_groupfile("users");
    // A group file that does not load refuses and leaves no lock behind.
    unlink((dir + "/groups/users").c_str());
    // 3 means the group file could not be loaded, whether the file is gone or the target has no
    // group.
    EXPECT_EQ(is_gadmin_of(&admin, &other, 2), 3);
    EXPECT_FALSE(exists("groups/users.lock"));
    user_rec none{};
    EXPECT_EQ(is_gadmin_of(&admin, &none, 2), 3);
}

TEST_F(Membership, PrivatePaths) {
    set_field(uf.flags, "3");
    // Paths match by whole components, so /site/private is not under /site/priv. "!*" refuses
    // everyone and "*" allows everyone.
    struct { const char *path; const char *group; int ok; } cases[] = {
        {"/site/priv", "users", 0},
        {"/site/priv/sub/file", "users", 0},
        {"/site/priv/sub", "Staff", 1},
        {"/site/private", "users", 1}, // not below /site/priv
        {"/site/open/x", "users", 1},
        {"/site/none", "users", 0},
        {"/site/nonesuch", "users", 1},
        {"/elsewhere", "users", 1},
    };
    for (auto &c : cases) {
        set_groups(uf, {{c.group, 0}});
        EXPECT_EQ(check_gpath(c.path), c.ok) << c.path;
    }
    // A line with fewer than two arguments ends the list.
    config("privpath /site/a\nprivpath /site/b !*\n");
    // The first line ends the list, so the later /site/b rule is never applied.
    EXPECT_EQ(check_gpath("/site/b"), 1);
}

TEST_F(Membership, GroupLoginLimit) {
    // Three live sessions and one dead one are in gid 101, and slot 3 stays empty until it is
    // filled later.
    std::vector<online_rec> table(5);
    live_pids live;
    for (int i = 0; i < 3; ++i) {
        table[i].procid = live.add();
        table[i].groupid = 101;
    }
    // A session that died without its logout holds no place in its group.
    table[4].procid = static_cast<uint32_t>(dead_pid());
    table[4].groupid = 101;
    // maxingroup reads the online and max_users globals; they are reset at the end so no later
    // test reads this freed vector.
    online = table.data();
    max_users = 5;
    put("groups/Staff", "SIMULT 3\n");
    EXPECT_EQ(maxingroup(101, "Staff"), 0); // three sessions, this one among them
    table[3].procid = live.add();
    table[3].groupid = 101;
    // With a fourth live session the group is over its SIMULT 3, and the limit is returned; under
    // the limit, with SIMULT 0 or with no group file, the result is 0.
    EXPECT_EQ(maxingroup(101, "Staff"), 3);
    put("groups/Staff", "SIMULT 0\n");
    EXPECT_EQ(maxingroup(101, "Staff"), 0);
    EXPECT_EQ(maxingroup(101, "nofile"), 0);
    online = nullptr;
    max_users = 0;
}

TEST_F(Membership, ListUserGroupsLayout) {
    set_field(ug.name, "bob");
    // Each entry takes a fixed width behind a mark: @ for a gadmin slot, * for a private group, a
    // space otherwise. There are four entries per line, and a final line ends the block.
    set_groups(ug, {{"g1", 0}, {"g2", 1}, {"g3", 0}, {"g4", 0}, {"g5", 0}, {"g6", 0}});
    set_field(ug.private_groups[0], "p1");
    std::vector<std::string> lines;
    {
        reply_capture cap;
        list_user_groups(200, 0);
        lines = reply_lines(cap.text());
    }
    std::vector<std::string> want = {
        "200-355", "200-356",
        "200-  g1               @g2               g3               g4              ",
        "200-  g5               g6               *p1              ",
        "200- ",
    };
    EXPECT_EQ(lines, want);
    {
        reply_capture cap;
        // With the second argument set, the private groups get their own headed section instead of
        // following the regular ones.
        list_user_groups(200, 1);
        lines = reply_lines(cap.text());
    }
    want = {
        "200-354", "200-356",
        "200-  g1               @g2               g3               g4              ",
        "200-  g5               g6              ",
        "200-357", "200-356", "200-  *p1              ", "200- ",
    };
    EXPECT_EQ(lines, want);
}

} // namespace
