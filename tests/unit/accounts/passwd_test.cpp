/*
 * Checks the passwd file layer. It covers parsing and formatting one line, lookups that skip lines
 * that are not accounts, edits under the lock with a "passwd-" backup and a "passwd+" new file,
 * refusal of values that would break the file, the pid lock file, uid allocation in pw_adduser,
 * home directory checks and changing the primary group. SetUp writes the base file and sets
 * user_id to 100. TearDown drops any lock and ends enumeration, so no test inherits open state.
 */
#include "accounts/passwd.h"
#include "capture.h"
#include "reply_numbers.h"
#include "temp_site.h"
#include "accounts/pwreader.h"
#include "admin/pwaccount.h"

#include <sys/wait.h>

namespace {

class Passwd : public TempSite {
protected:
    // The base holds a comment, a blank line, a home directory with a trailing slash, a line with
    // a non-numeric uid and one with extra fields. Edits must keep every line they do not change
    // byte for byte.
    const std::string base =
        "# site accounts\n"
        "root:*:0:0:01-01-26:/:/bin/false\n"
        "\n"
        "anna:$01020304$d631702386055e6797948aa58b4551b2ba70492a:150:100:12-06-26:/site/anna/:/bin/false\n"
        "broken:x:abc:100:x:/:/bin/false\n"
        "bob:x:101:100:12-06-26:/site/bob:/bin/false:extra:fields\n";
    void SetUp() override {
        TempSite::SetUp();
        put("passwd", base);
        // AddUserAllocatesUids depends on this: with only uid 5 in the file, the new account gets
        // 100.
        user_id = 100;
    }
    void TearDown() override {
        pw_unlock();
        endpwent();
        TempSite::TearDown();
    }
};

TEST(PasswdLine, Parse) {
    // The uid is read from its leading digits ("12ab" gives 12) and kept modulo 65536, so 65637
    // becomes 101. A trailing slash is dropped from the directory unless it is "/" alone, and
    // fields after the seventh are ignored.
    struct { const char *line; bool ok; unsigned uid; const char *dir, *shell; } cases[] = {
        {"a:h:101:100:d:/home/a/:/bin/sh", true, 101, "/home/a", "/bin/sh"},
        {"a:h:101:100:d:/:", true, 101, "/", ""},
        {"a:h:101:100:d:/x:/sh:more:and:more", true, 101, "/x", "/sh"},
        {"a:h:101:100:d:/x", false, 0, "", ""},        // six fields
        {"a:h:abc:100:d:/x:/sh", false, 0, "", ""},    // letters only
        {"a:h::100:d:/x:/sh", false, 0, "", ""},       // empty uid
        {"a:h:0:0:d:/x:/sh", true, 0, "/x", "/sh"},
        {"a:h:12ab:0:d:/x:/sh", true, 12, "/x", "/sh"},
        {"a:h:65536x:0:d:/x:/sh", false, 0, "", ""},   // low bits 0 with text after
        {"a:h:65637:0:d:/x:/sh", true, 101, "/x", "/sh"},
        {"::1:1:::", true, 1, "", ""},
    };
    for (auto &c : cases) {
        pw_entry *e = sgetpwent(c.line);
        ASSERT_EQ(e != nullptr, c.ok) << c.line;
        if (!e) continue;
        EXPECT_EQ(e->pw_uid, c.uid) << c.line;
        EXPECT_EQ(e->pw_dir, c.dir) << c.line;
        EXPECT_EQ(e->pw_shell, c.shell) << c.line;
    }
    pw_entry e{"n", "h", 7, 8, "12-06-26", "/d", "/bin/false"};
    // Formatting writes the seven fields joined by colons and ends the line with a newline.
    EXPECT_EQ(format_pwent(e), "n:h:7:8:12-06-26:/d:/bin/false\n");
}

TEST_F(Passwd, LookupsSkipLinesThatAreNoAccounts) {
    ASSERT_NE(getpwnam("bob"), nullptr);
    EXPECT_EQ(getpwnam("bob")->pw_uid, 101);
    EXPECT_EQ(getpwuid(150)->pw_name, "anna");
    EXPECT_EQ(getpwnam("broken"), nullptr);
    // Only root, anna and bob count; the line with uid "abc" is skipped.
    EXPECT_EQ(total_users(), 3);
    EXPECT_STREQ(getuser(101), "bob");
    // An unknown uid comes back as its number padded to eight characters.
    EXPECT_STREQ(getuser(4242), "4242    ");
}

TEST_F(Passwd, EditKeepsForeignLinesAndMakesABackup) {
    ASSERT_EQ(pw_lock(), 1);
    ASSERT_EQ(pw_open(2), 1);
    const pw_entry *e = pw_locate("anna");
    ASSERT_NE(e, nullptr);
    pw_entry changed = *e;
    changed.pw_gid = 200;
    ASSERT_EQ(pw_update(&changed), 1);
    ASSERT_EQ(pw_close(), 1);
    EXPECT_EQ(pw_unlock(), 1);
    // Only anna's line changes: gid 200, and the trailing slash is gone because parsing strips it.
    // bob's extra fields survive because his line was not edited.
    EXPECT_EQ(get("passwd"),
              "# site accounts\n"
              "root:*:0:0:01-01-26:/:/bin/false\n"
              "\n"
              "anna:$01020304$d631702386055e6797948aa58b4551b2ba70492a:150:200:12-06-26:/site/anna:/bin/false\n"
              "broken:x:abc:100:x:/:/bin/false\n"
              "bob:x:101:100:12-06-26:/site/bob:/bin/false:extra:fields\n");
    EXPECT_EQ(get("passwd-"), base);
    EXPECT_FALSE(exists("passwd+"));
    EXPECT_FALSE(exists("passwd.lock"));
}

TEST_F(Passwd, EditsThatWouldBreakTheFileAreRefused) {
    ASSERT_EQ(pw_lock(), 1);
    ASSERT_EQ(pw_open(2), 1);
    pw_entry e = *pw_locate("bob");
    // A colon or newline in a field would split the line or add a forged account, so both are
    // refused, as is an empty name; the file stays as it was.
    for (const char *bad : {"/a:b", "/a\nevil::0:0::/:"}) {
        e.pw_dir = bad;
        EXPECT_EQ(pw_update(&e), 0) << bad;
    }
    e.pw_name = "";
    EXPECT_EQ(pw_update(&e), 0);
    EXPECT_EQ(pw_close(), 1);
    EXPECT_EQ(get("passwd"), base);
}

TEST_F(Passwd, FailedRewriteReportsFailureAndKeepsTheFile) {
    ASSERT_EQ(pw_lock(), 1);
    ASSERT_EQ(pw_open(2), 1);
    pw_entry e = *pw_locate("bob");
    e.pw_gid = 7;
    ASSERT_EQ(pw_update(&e), 1);
    // A directory in the way of "passwd+" makes the rewrite fail; pw_close reports 0 and the
    // original file is left untouched.
    mkdir((dir + "/passwd+").c_str(), 0755); // the new file cannot be made
    EXPECT_EQ(pw_close(), 0);
    rmdir((dir + "/passwd+").c_str());
    EXPECT_EQ(get("passwd"), base);
}

TEST_F(Passwd, ChangesAreWrittenOnlyUnderTheLock) {
    ASSERT_EQ(pw_open(2), 1);
    pw_entry e = *pw_locate("bob");
    e.pw_gid = 7;
    ASSERT_EQ(pw_update(&e), 1);
    // The update is accepted in memory, but closing without the lock refuses to write and sets
    // EACCES.
    EXPECT_EQ(pw_close(), 0);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(get("passwd"), base);
}

TEST_F(Passwd, LockRespectsLiveHoldersAndBreaksDeadOnes) {
    // The lock file holds the holder's pid followed by a NUL byte. A live holder's file is left as
    // it was, and no temporary file is left behind.
    std::string live = std::to_string(getppid()) + std::string(1, '\0');
    put("passwd.lock", live);
    errno = 0;
    EXPECT_EQ(pw_lock(), 0);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(get("passwd.lock"), live);
    EXPECT_FALSE(exists("passwd." + std::to_string(getpid())));

    put("passwd.lock", std::to_string(dead_pid()));
    // A dead holder's lock is replaced by our own pid and NUL, and locking again while we hold it
    // succeeds.
    EXPECT_EQ(pw_lock(), 1);
    EXPECT_EQ(get("passwd.lock"), std::to_string(getpid()) + std::string(1, '\0'));
    EXPECT_EQ(pw_lock(), 1); // already ours
    EXPECT_EQ(pw_unlock(), 1);
    EXPECT_FALSE(exists("passwd.lock"));

    put("passwd.lock", "");
    errno = 0;
    // An empty lock file names no holder; it is refused with EINVAL rather than broken.
    EXPECT_EQ(pw_lock(), 0);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(Passwd, AddUserAllocatesUids) {
    reply_capture cap;
    ASSERT_EQ(pw_adduser(200, "carl", "pw"), 0);
    // Worked: the highest uid in the file is 150, so carl gets 151 and dora 152. The stored
    // password is 50 characters.
    EXPECT_EQ(getpwnam("carl")->pw_uid, 151);
    EXPECT_EQ(getpwnam("carl")->pw_gid, 100);
    EXPECT_EQ(getpwnam("carl")->pw_shell, "/bin/false");
    EXPECT_EQ(getpwnam("carl")->pw_passwd.size(), 50u);
    ASSERT_EQ(pw_adduser(200, "dora", "pw"), 0);
    EXPECT_EQ(getpwnam("dora")->pw_uid, 152);
    EXPECT_EQ(pw_adduser(200, "dora", "pw"), 1); // exists
    // A 24-character name is refused, like an existing one, and each refusal adds one reply line.
    EXPECT_EQ(pw_adduser(200, "a-name-of-twenty-four-ch", "pw"), 1);
    EXPECT_EQ(reply_lines(cap.text()), (std::vector<std::string>{"200-95", "200-52"}));

    put("passwd", "low:x:5:5::/:/bin/false\n");
    user_id = 100;
    // defhomedir becomes the new account's home and is cleared afterwards, so it applies to one
    // account only.
    set_field(defhomedir, "/site/erin");
    ASSERT_EQ(pw_adduser(200, "erin", "pw"), 0);
    EXPECT_EQ(getpwnam("erin")->pw_uid, 100);
    EXPECT_EQ(getpwnam("erin")->pw_dir, "/site/erin");
    EXPECT_EQ(defhomedir[0], 0);

    // 65536 would read back as root: take the lowest free uid instead.
    put("passwd", "top:x:65535:5::/:/bin/false\nnext:x:100:5::/:/bin/false\n");
    ASSERT_EQ(pw_adduser(200, "fred", "pw"), 0);
    // 65535 + 1 would wrap to 0, so the lowest free uid from 100 is taken; 100 is in use, which
    // gives 101.
    EXPECT_EQ(getpwnam("fred")->pw_uid, 101);
}

TEST_F(Passwd, Homedir) {
    config("min_homedir /site\n");
    // The directory must lie under min_homedir by whole components and hold no ".." or colon; an
    // empty one gets a different reply.
    struct { const char *dir; int result; const char *reply; } cases[] = {
        {"/site/bob2", 1, ""},
        {"/sitex/bob", 0, "200 98"},
        {"/site/../etc", 0, "200 98"},
        {"/site/a:b", 0, "200 98"},
        {"/other", 0, "200 98"},
        {"", 0, "200 53"},
    };
    for (auto &c : cases) {
        std::string out;
        int r;
        {
            reply_capture cap;
            r = homedir(200, 0, "bob", c.dir);
            out = cap.text();
        }
        EXPECT_EQ(r, c.result) << c.dir;
        std::vector<std::string> want;
        if (*c.reply) want.push_back(c.reply);
        EXPECT_EQ(reply_lines(out), want) << c.dir;
    }
    // The one accepted row was written to bob's passwd entry.
    EXPECT_EQ(getpwnam("bob")->pw_dir, "/site/bob2");
    reply_capture cap;
    EXPECT_EQ(homedir(200, 0, "nobody", ""), 0);
    cleanup_acl();
    // An unknown user is refused, and after cleanup_acl so is a valid path, each with its own
    // reply.
    EXPECT_EQ(homedir(200, 0, "bob", "/site/x"), 0);
    EXPECT_EQ(reply_lines(cap.text()), (std::vector<std::string>{"200 99", "200 97"}));
}

TEST_F(Passwd, ChangePrimaryGroup) {
    reply_capture cap;
    // 0 on success and 1 for an unknown user, with one reply line for the refusal.
    EXPECT_EQ(ch_usergrp(200, 300, "bob"), 0);
    EXPECT_EQ(getpwnam("bob")->pw_gid, 300);
    EXPECT_EQ(ch_usergrp(200, 300, "nobody"), 1);
    EXPECT_EQ(reply_lines(cap.text()), std::vector<std::string>{"200-99"});
}

} // namespace
