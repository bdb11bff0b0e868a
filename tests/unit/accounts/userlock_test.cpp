#include "accounts/acctfile.h"
#include "accounts/passwd.h"
#include "accounts/userrec.h"
#include "temp_site.h"
#include "accounts/userlock.h"

#include <algorithm>
#include <csignal>
#include <dirent.h>
#include <sys/time.h>
#include <sys/wait.h>

namespace {

class UserLock : public TempSite {
protected:
    void SetUp() override {
        TempSite::SetUp();
        config("stat_section DEFAULT /*\n");
        put("users/anna", "USER anna\nTIME 0 0 0 0\nTAGLINE from file\n");
    }
    void TearDown() override {
        pw = pw_entry{};
        TempSite::TearDown();
    }
    // The names in the users directory besides the account files given.
    std::vector<std::string> others(std::initializer_list<std::string> accounts) {
        std::vector<std::string> names;
        DIR *d = opendir((dir + "/users").c_str());
        while (struct dirent *e = d ? readdir(d) : nullptr) {
            std::string n = e->d_name;
            if (n != "." && n != ".." && std::find(accounts.begin(), accounts.end(), n) == accounts.end())
                names.push_back(n);
        }
        if (d) closedir(d);
        return names;
    }
    mode_t mode_of(const std::string &rel) {
        struct stat st;
        stat((dir + "/" + rel).c_str(), &st);
        return st.st_mode & 07777;
    }
};

TEST_F(UserLock, IsUser) {
    mkdir((dir + "/users/adir").c_str(), 0755);
    put("users/default.user", "USER x\n");
    put("users/anna.LOCK", "1");
    struct { const char *name; int is; } cases[] = {
        {"anna", 1}, {"default.user", 1}, {"anna.LOCK", 0}, {"adir", 0}, {"nobody", 0},
        {"../users/anna", 0}, {"an%na", 0}, {"", 0}, {"a:b", 0},
    };
    for (auto &c : cases) EXPECT_EQ(isuser(c.name), c.is) << c.name;
}

TEST_F(UserLock, LockHoldsOurPidAndRelocks) {
    ASSERT_EQ(lock_userfile("anna"), 0);
    EXPECT_EQ(get("users/anna.lock"), std::to_string(getpid()));
    struct stat st;
    ASSERT_EQ(stat((dir + "/users/anna.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "a local account could open it, and hold its flock";
    EXPECT_EQ(lock_userfile("anna"), 0); // re-locking by the holder
    unlock_userfile("anna");
    EXPECT_EQ(others({"anna"}), std::vector<std::string>{}); // no lock, no claim on it

    EXPECT_EQ(lock_userfile("nobody"), 1);
}

TEST_F(UserLock, StaleLocksAreBrokenLiveOnesRespected) {
    // Dead holder: broken at once, with the warning.
    put("users/anna.lock", std::to_string(dead_pid()));
    EXPECT_EQ(lock_userfile("anna"), 0);
    EXPECT_EQ(get("users/anna.lock"), std::to_string(getpid()));
    EXPECT_NE(log("error.log").find(" --> WARNING: Forcing unlock for anna! <--- "), std::string::npos);
    unlock_userfile("anna");

    // Live holder: the waiter gives up and leaves the lock alone, and an
    // unconditional unlock by a non-holder does not remove it either.
    std::string parent = std::to_string(getppid());
    put("users/anna.lock", parent);
    EXPECT_EQ(lock_userfile("anna"), 1);
    unlock_userfile("anna");
    EXPECT_EQ(get("users/anna.lock"), parent);
    // Nor does anyone write the file without holding its lock: the write
    // is refused and logged, the file and the holder's lock stay.
    ASSERT_EQ(load_userfile("anna"), 0);
    std::string before = get("users/anna");
    set_field(ug.tagline, "unlocked write");
    EXPECT_EQ(update_user(&ug), 1);
    EXPECT_EQ(get("users/anna"), before);
    EXPECT_NE(log("error.log").find("users/anna is not written: this process does not hold its lock"),
              std::string::npos);
    EXPECT_EQ(get("users/anna.lock"), parent);

    // A waiter killed while it waits leaves no claim behind.
    pid_t waiter = fork();
    if (waiter == 0) _exit(lock_userfile("anna"));
    usleep(200 * 1000);
    kill(waiter, SIGKILL);
    waitpid(waiter, nullptr, 0);
    EXPECT_EQ(others({"anna", "anna.lock"}), std::vector<std::string>{});

    // A live holder stalled far longer than any real hold keeps its lock;
    // a lock far that old naming no holder is broken.
    struct timeval old[2] = {{time(nullptr) - 600, 0}, {time(nullptr) - 600, 0}};
    utimes((dir + "/users/anna.lock").c_str(), old);
    EXPECT_EQ(lock_userfile("anna"), 1);
    EXPECT_EQ(get("users/anna.lock"), parent);
    put("users/anna.lock", "");
    utimes((dir + "/users/anna.lock").c_str(), old);
    EXPECT_EQ(lock_userfile("anna"), 0);
    unlock_userfile("anna");
}

TEST_F(UserLock, AHolderWhoseLockWasTakenNeverWrites) {
    std::string parent = std::to_string(getppid());
    ASSERT_EQ(lockload_userfile("anna"), 0);
    set_field(ug.tagline, "stale copy");
    // Taken from us meanwhile (removed and made anew), and still held by
    // the one who took it.
    unlink((dir + "/users/anna.lock").c_str());
    put("users/anna.lock", parent);
    EXPECT_EQ(update_user(&ug), 1);
    EXPECT_EQ(get("users/anna.lock"), parent);
    // Taken and given back already.
    unlink((dir + "/users/anna.lock").c_str());
    ASSERT_EQ(lock_userfile("anna"), 0);
    unlink((dir + "/users/anna.lock").c_str());
    EXPECT_EQ(update_user(&ug), 1);
    EXPECT_NE(get("users/anna").find("TAGLINE from file"), std::string::npos);
    EXPECT_NE(log("error.log").find("was taken from this process: its copy is not written"), std::string::npos);
    EXPECT_EQ(others({"anna"}), std::vector<std::string>{}); // no temporary file left
    // Locked again, it writes.
    ASSERT_EQ(lock_userfile("anna"), 0);
    EXPECT_EQ(update_user(&ug), 0);
    EXPECT_NE(get("users/anna").find("TAGLINE stale copy"), std::string::npos);
}

TEST_F(UserLock, ConcurrentUpdatesLoseNothingAndReadersSeeWholeFiles) {
    constexpr int writers = 3, rounds = 60;
    std::vector<pid_t> kids;
    for (int w = 0; w < writers; ++w) {
        pid_t p = fork();
        if (p == 0) {
            for (int done = 0; done < rounds;) {
                if (lockload_userfile("anna") != 0) { unlock_userfile("anna"); continue; }
                ug.login_count++;
                if (update_user(&ug) == 0) ++done;
            }
            _exit(0);
        }
        kids.push_back(p);
    }
    pid_t reader = fork();
    if (reader == 0) {
        int last = 0;
        for (int i = 0; i < 20000; ++i) {
            if (load_userfile("anna") != 0 || ug.login_count < last) _exit(1);
            last = ug.login_count;
            if (last == writers * rounds) _exit(0);
        }
        _exit(0);
    }
    for (pid_t k : kids) {
        int st = 0;
        waitpid(k, &st, 0);
        EXPECT_EQ(st, 0);
    }
    int st = 0;
    waitpid(reader, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "a reader saw a broken file";
    ASSERT_EQ(load_userfile("anna"), 0);
    EXPECT_EQ(ug.login_count, writers * rounds);
    EXPECT_EQ(others({"anna"}), std::vector<std::string>{});
}

TEST_F(UserLock, UpdateFixesModesAndOnlyCreationMakesFiles) {
    ASSERT_EQ(lockload_userfile("anna"), 0);
    chmod((dir + "/users/anna").c_str(), 0600);
    ASSERT_EQ(update_user(&ug), 0);
    EXPECT_EQ(mode_of("users/anna"), 0644u);
    EXPECT_NE(log("error.log").find("Permissions on userfile " + dir + "/users/anna were 600 instead of 644 or better"),
              std::string::npos);
    // Writable by group or others: the bits go, said once.
    chmod((dir + "/users/anna").c_str(), 0666);
    ASSERT_EQ(lock_userfile("anna"), 0);
    ASSERT_EQ(update_user(&ug), 0);
    ASSERT_EQ(lock_userfile("anna"), 0);
    ASSERT_EQ(update_user(&ug), 0);
    EXPECT_EQ(mode_of("users/anna"), 0644u);
    std::string said = "Permissions on userfile " + dir + "/users/anna were 666: group and others may not write it, now 644";
    EXPECT_NE(log("error.log").find(said), std::string::npos);
    EXPECT_EQ(log("error.log").find(said), log("error.log").rfind(said));

    set_field(ug.name, "newbie"); // a file made anew is locked for its write
    EXPECT_EQ(update_user(&ug), 1); // an update never makes the file
    EXPECT_FALSE(exists("users/newbie"));
    ASSERT_EQ(create_userfile(&ug), 0);
    EXPECT_EQ(mode_of("users/newbie"), 0644u);
    if (geteuid() == 0) {
        struct stat st;
        stat((dir + "/users/newbie").c_str(), &st);
        EXPECT_EQ(st.st_uid, 0u);
    }
    // Nothing but the account files is left in the directory.
    EXPECT_EQ(others({"anna", "newbie"}), std::vector<std::string>{});
}

// A record whose file went while it was held (purged or renamed, under the
// lock or behind it) is not written back: the account would return without
// its passwd entry.
TEST_F(UserLock, AFileThatWentIsNeverMadeAgain) {
    struct { const char *how; bool lock_first; } cases[] = {{"removed under our lock", true},
                                                            {"removed, then locked", false}};
    for (auto &c : cases) {
        put("users/anna", "USER anna\nTIME 0 0 0 0\n");
        ASSERT_EQ(lockload_userfile("anna"), 0) << c.how;
        if (!c.lock_first) unlock_userfile("anna");
        unlink((dir + "/users/anna").c_str());
        if (!c.lock_first) {
            ASSERT_EQ(acct_lock(dir + "/users/anna.lock", "anna"), 0) << c.how;
        }
        set_field(ug.tagline, "written back");
        EXPECT_EQ(update_user(&ug), 1) << c.how;
        EXPECT_FALSE(exists("users/anna")) << c.how;
        EXPECT_EQ(others({}), std::vector<std::string>{}) << c.how; // no lock, no temporary file
    }
    EXPECT_NE(log("error.log").find("users/anna is not written: the file is gone"), std::string::npos);
    // Nor without any lock.
    EXPECT_EQ(update_user(&ug), 1);
    EXPECT_FALSE(exists("users/anna"));
}

TEST_F(UserLock, AnonymousSessionSkipsOnlyItsOwnRecord) {
    put("users/guest", "USER guest\nFLAGS 8\n");
    ASSERT_EQ(load_userfile("guest"), 0);
    copy_user(&uf, &ug);
    logged_in = 1;
    ASSERT_EQ(lock_userfile("guest"), 0);
    set_field(ug.tagline, "changed");
    std::string before = get("users/guest");
    EXPECT_EQ(update_user(&ug), user_kept_anonymous); // not written, and not said to be
    EXPECT_EQ(get("users/guest"), before);
    EXPECT_FALSE(exists("users/guest.lock"));

    ASSERT_EQ(lockload_userfile("anna"), 0);
    set_field(ug.tagline, "changed");
    EXPECT_EQ(update_user(&ug), 0);
    EXPECT_NE(get("users/anna").find("TAGLINE changed\n"), std::string::npos);
}

TEST_F(UserLock, LoadRefreshesOnlyTheSessionUser) {
    put("users/bob", "USER bob\nTAGLINE bob's\n");
    set_field(uf.name, "anna");
    pw.pw_name = "anna";
    ASSERT_EQ(load_userfile("bob"), 0);
    EXPECT_STREQ(uf.tagline, "No TagLine Set");
    ASSERT_EQ(lockload_userfile("anna"), 0);
    EXPECT_STREQ(uf.tagline, "from file");
    // Writing the session user's record refreshes uf as well.
    set_field(ug.tagline, "written");
    ASSERT_EQ(update_user(&ug), 0);
    EXPECT_STREQ(uf.tagline, "written");
}

TEST_F(UserLock, LoadFailures) {
    put("users/empty", "");
    put("users/both", "FLAGS 18\n");
    put("users/nul", std::string("\0FLAGS 1\n", 9));
    EXPECT_EQ(load_userfile("empty"), 1);
    EXPECT_EQ(load_userfile("nul"), 1);
    EXPECT_EQ(log("error.log"), "");
    EXPECT_EQ(load_userfile("both"), 1);
    EXPECT_NE(log("error.log").find("Err : tried to load userfile for \"both\" with both anonymous and siteop or gadmin flag"),
              std::string::npos);
    EXPECT_EQ(load_userfile("missing"), 1);
    EXPECT_NE(log("error.log").find("Err: Userfile for missing could not be opened."), std::string::npos);
}

} // namespace
