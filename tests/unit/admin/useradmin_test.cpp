/*
 * Tests account-level administration: which names may become account files, the 16-bit slot
 * counters, passwd editing, adding and renaming users, and storing IP masks. The fixture seeds
 * three passwd entries and their user files, acts as boss with flags 1, and clears the online
 * list. TearDown releases any passwd lock and the pwent reader so that a failing test cannot leave
 * them held for the next one. Failure paths are forced by placing a directory where a rewrite puts
 * its new file. Each test then checks that passwd and the account files were not left half
 * changed.
 */
#include "accounts/passwd.h"
#include "admin/useradmin.h"
#include "capture.h"
#include "session/online.h"
#include "group_site.h"
#include "reply_numbers.h"
#include "accounts/pwreader.h"
#include "accounts/userlock.h"
#include "admin/adduser.h"
#include "admin/ipmasks.h"
#include "admin/purge.h"
#include "admin/renuser.h"
#include "db/online_shm.h"

#include <climits>
#include <vector>

namespace {

using lines = std::vector<std::string>;

class UserAdmin : public GroupSite {
protected:
    void SetUp() override {
        GroupSite::SetUp();
        put("passwd", "boss:*:101:100:01-01-26:/site:/bin/false\nbob:*:102:100:01-01-26:/site:/bin/false\n"
                      "carl:*:103:100:01-01-26:/site:/bin/false\n");
        put("users/boss", "USER boss\nFLAGS 1\nGROUP users 0\n");
        put("users/bob", "USER bob\nFLAGS 3\nGROUP users 0\nIP *@127.0.0.1\n");
        put("users/default.user", "USER template\nFLAGS 3\nGROUP users 0\n");
        put("groups/users", "GROUP users\nSLOTS -1 0 0 0\n");
        set_field(uf.name, "boss");
        set_field(uf.flags, "1");
        online = nullptr;
        max_users = 0;
    }
    void TearDown() override {
        pw_unlock();
        endpwent();
        GroupSite::TearDown();
    }
    // Returns login names in passwd line order, so tests can check position as well as membership.
    std::vector<std::string> names() {
        std::vector<std::string> out;
        std::istringstream in(get("passwd"));
        for (std::string l; std::getline(in, l);) out.push_back(l.substr(0, l.find(':')));
        return out;
    }
    // A directory where the rewrite of an account file puts its new text.
    void block_rewrite(const std::string &user) {
        // The temporary name is the user name, a colon, this process id and .lock; a directory
        // there makes the rewrite fail.
        mkdir((dir + "/users/" + user + ":" + std::to_string(getpid()) + ".lock").c_str(), 0755);
    }
    template <class F> lines run(F f) {
        reply_capture cap;
        f();
        return reply_lines(cap.text());
    }
};

TEST(UserNames, WhatCanBeAnAccountFile) {
    // Letters, digits, dots, dashes and underscores pass, even the word lock. Empty and dot names,
    // separators, quotes, format and control characters fail, as do names ending in .lock or
    // starting with default. in any case.
    struct { const char *name; bool ok; } cases[] = {
        {"anna", true}, {"a.b-c_d", true}, {"lock", true},
        {"", false}, {".", false}, {"..", false}, {"a/b", false}, {"a:b", false}, {"a%s", false},
        {"a'b", false}, {"a\\b", false}, {"a#b", false}, {"a\tb", false}, {"a\x7f", false},
        {"bob.lock", false}, {"BOB.LOCK", false}, {"default.user", false}, {"Default.Staff", false},
    };
    for (auto &c : cases) EXPECT_EQ(valid_new_username(c.name), c.ok) << c.name;
}

TEST(SlotCounters, NegativeStaysAndNoneWrap) {
    // -1 and -2 stay as they are, 0 does not drop below zero, and INT16_MAX does not wrap when
    // raised.
    struct { int16_t start; int16_t up, down; } cases[] = {
        {-1, -1, -1}, {-2, -2, -2}, {0, 1, 0}, {5, 6, 4}, {INT16_MAX, INT16_MAX, INT16_MAX - 1},
    };
    for (auto &c : cases) {
        int16_t a = c.start, b = c.start;
        slot_up(a);
        slot_down(b);
        EXPECT_EQ(a, c.up) << c.start;
        EXPECT_EQ(b, c.down) << c.start;
    }
}

TEST_F(UserAdmin, PasswdRenameKeepsTheLinePlace) {
    // pw_rename needs the lock and an open passwd. It returns 0 with errno EEXIST for a taken
    // name, 0 for an unknown old name, and 1 once it renames.
    ASSERT_EQ(pw_lock(), 1);
    ASSERT_EQ(pw_open(2), 1);
    pw_entry e = *pw_locate("bob");
    e.pw_name = "carl";
    EXPECT_EQ(pw_rename("bob", &e), 0); // a name that is taken
    EXPECT_EQ(errno, EEXIST);
    e.pw_name = "robert";
    EXPECT_EQ(pw_rename("ghost", &e), 0);
    EXPECT_EQ(pw_rename("bob", &e), 1);
    ASSERT_EQ(pw_close(), 1);
    pw_unlock();
    // robert takes bob's line in place, between boss and carl.
    EXPECT_EQ(names(), (std::vector<std::string>{"boss", "robert", "carl"}));
}

TEST_F(UserAdmin, PasswdRemovalNamesEachCause) {
    // pw_deluser returns 1 on any failure and writes the cause to error.log.
    EXPECT_EQ(pw_deluser("ghost"), 1);
    EXPECT_NE(log("error.log").find("Could not delete ghost from passwd: can't find user"), std::string::npos);

    put("passwd.lock", std::to_string(getppid())); // a live holder
    EXPECT_EQ(pw_deluser("bob"), 1);
    EXPECT_NE(log("error.log").find("Could not delete bob from passwd: can't lock passwd"), std::string::npos);
    unlink((dir + "/passwd.lock").c_str());

    // A file that cannot be rewritten keeps the entry, and says so.
    mkdir((dir + "/passwd+").c_str(), 0755);
    EXPECT_EQ(pw_deluser("bob"), 1);
    EXPECT_NE(log("error.log").find("Could not delete bob from passwd: remove failed"), std::string::npos);
    rmdir((dir + "/passwd+").c_str());
    // Each failed attempt leaves the entry where it was.
    EXPECT_EQ(names(), (std::vector<std::string>{"boss", "bob", "carl"}));

    // With nothing in the way, the entry goes and the lock file is removed.
    EXPECT_EQ(pw_deluser("bob"), 0);
    EXPECT_EQ(names(), (std::vector<std::string>{"boss", "carl"}));
    EXPECT_FALSE(exists("passwd.lock"));
}

TEST_F(UserAdmin, AddUserNeverLeavesAHalfMadeUser) {
    // A home from an earlier template load is not carried over.
    kv_strncpy(defhomedir, "/elsewhere", sizeof defhomedir);
    std::string text = "anna pw";
    // A new user gets / as home and gid 100, and the account file records who added the user.
    EXPECT_EQ(run([&] { EXPECT_EQ(adduser(200, nullptr, text.data()), 0); }), lines{"200 384"});
    pw_entry *e = getpwnam("anna");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->pw_dir, "/");
    EXPECT_EQ(e->pw_gid, 100);
    EXPECT_NE(get("users/anna").find("USER Added by boss"), std::string::npos);

    // The account file cannot be written: the passwd entry goes again.
    block_rewrite("dora");
    text = "dora pw";
    // Return 1 and 550 59; neither passwd nor users/ keeps a trace of dora.
    EXPECT_EQ(run([&] { EXPECT_EQ(adduser(200, nullptr, text.data()), 1); }), lines{"550 59"});
    EXPECT_FALSE(getpwnam("dora"));
    EXPECT_FALSE(exists("users/dora"));

    text = "   ";
    // Blank input gives 251.
    EXPECT_EQ(run([&] { EXPECT_EQ(adduser(200, nullptr, text.data()), 1); }), lines{"200 251"});
}

TEST_F(UserAdmin, RenameRollsBackWhenTheNewFileCannotBeWritten) {
    block_rewrite("robert");
    std::string text = "bob robert";
    // passwd keeps bob, and his file remains, unlocked.
    EXPECT_EQ(run([&] { renuser(200, text.data()); }), lines{"550 59"});
    EXPECT_EQ(names(), (std::vector<std::string>{"boss", "bob", "carl"}));
    EXPECT_TRUE(exists("users/bob"));
    EXPECT_FALSE(exists("users/bob.lock"));

    // A passwd entry without an account file is not taken over.
    text = "bob carl";
    // carl has a passwd line but no account file, and the rename is refused with 368.
    EXPECT_EQ(run([&] { renuser(200, text.data()); }), lines{"200 368"});
}

TEST_F(UserAdmin, StoredMaskIsTheTextTheRulesJudged) {
    config("secure_ip 3 0 0 *\n");
    // Past the judged width a second "@" would make the host part "*".
    std::string mask = "a@1.2.3.*" + std::string(90, '-') + "@*";
    std::string text = "bob " + mask;
    EXPECT_EQ(run([&] { addip(200, text.data()); }), lines{"200-401"});
    ASSERT_EQ(load_userfile("bob"), 0);
    ASSERT_TRUE(ug.masks && ug.masks->next);
    std::string stored = ug.masks->next->mask;
    EXPECT_EQ(stored, mask.substr(0, 94));
    EXPECT_EQ(stored.find('@', 2), std::string::npos);
}

} // namespace
