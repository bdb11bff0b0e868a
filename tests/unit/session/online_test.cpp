// The online table's scans, handlers and arithmetic over a table held in
// ordinary memory (the shared-memory set-up has its own tests).
#include "ipc_keys.h"
#include "session/online.h"

#include "accounts/userrec.h"
#include "process/config.h"
#include "process/globals.h"
#include "process/util.h"

#include "capture.h"
#include "processes.h"
#include "tempdir.h"
#include "db/online_shm.h"
#include "session/online_site.h"
#include "session/online_who.h"
#include "transfer/xferlog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include "texts/cookie.h"
#include "texts/cookie_slots.h"
#include "texts/cookie_format.h"

namespace fs = std::filesystem;

namespace {

// Builds one table row; tstart_sec is stamped with the current time, so a test ages a row by
// subtracting from it.
online_rec slot(const char *user, uint32_t procid, const char *host = "ident@h1", const char *status = "NOOP",
                uint64_t bytes = 0, int gid = 100) {
    online_rec r{};
    set_field(r.username, user);
    set_field(r.host, host);
    set_field(r.status, status);
    r.procid = procid;
    r.bytes_xfer = bytes;
    r.groupid = gid;
    r.tstart_sec = static_cast<int32_t>(time(nullptr));
    return r;
}

// Splits captured reply text into lines and strips the CR of each CRLF, so tests compare bare
// text.
std::vector<std::string> reply_lines(reply_capture& r) {
    std::vector<std::string> out;
    std::istringstream in(r.text());
    for (std::string l; std::getline(in, l);) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        out.push_back(l);
    }
    return out;
}

// Forks a child that waits in pause() until a signal ends it, giving the kill tests a real pid to
// signal and reap; the caller must kill or reap it.
pid_t idle_child() {
    pid_t p = fork();
    if (p == 0) {
        for (;;) pause();
    }
    return p;
}

// Points the global online table at a vector the fixture owns, and gives the handlers a datapath
// with a logs directory, the remote host h1 and the session user bob.
class OnlineTable : public ::testing::Test {
protected:
    std::vector<online_rec> table;
    temp_dir tmp;
    std::string dir = tmp.path();

    void SetUp() override {
        fs::create_directories(dir + "/logs");
        kv_strncpy(datapath, dir.c_str(), sizeof datapath);
        kv_strncpy(remotehost, "h1", sizeof remotehost);
        kv_strncpy(uf.name, "bob", sizeof uf.name);
        deltay = 0;
    }
    void TearDown() override {
        // Detaches the globals before the vector is destroyed with the fixture.
        online = nullptr;
        PID = -1;
    }
    // Installs t as the table: online points into the vector's storage, max_users is its length
    // and PID the index of the session's own slot, which each call here passes as 0.
    void use(std::vector<online_rec> t, int own) {
        table = std::move(t);
        online = table.data();
        max_users = static_cast<int>(table.size());
        PID = own;
    }
    std::string log(const char *name) { return tmp.read(std::string("logs/") + name); }
};

TEST_F(OnlineTable, Counters) {
    std::string longname(24, 'x');
    online_rec leftover = slot("bob", 0); // a free slot keeps no user
    live_pids live;
    // A session killed in the middle of an upload, without its logout: its
    // slot counts nowhere, although it still names a user, a group, a host
    // and a running transfer.
    uint32_t gone = static_cast<uint32_t>(dead_pid());
    use({slot("bob", static_cast<uint32_t>(getpid()), "ident@h1", "RETR a", 4096), slot("bob", live.add(), "other@h2"),
         slot("bob", gone, "ident@h1", "STOR g", 100, 200), slot("bob", live.add(), "x@y@h1", "RETR b", 100),
         slot("alice", live.add(), "a@h1", "stor c", 10, 200), leftover, slot(longname.c_str(), live.add(), "l@h3", "APPE d", 1),
         slot("carol", live.add(), "c@h1", "RETR e", 0, 200)},
        0);
    // Bob's own slot and slots 1 and 3 count; slot 2's process is gone.
    EXPECT_EQ(howmanytimes("bob"), 3);
    EXPECT_EQ(howmanytimes(longname.c_str()), 1); // slots keep 23 characters of a name
    EXPECT_EQ(howmanytimes("nobody"), 0);
    // Alice and carol; the dead slot's group 200 is not counted.
    EXPECT_EQ(howmanygrp(200), 2);
    // Eight slots less the free one and the dead one.
    EXPECT_EQ(users_online(0), 6);

}

// The limits a login and a transfer claim under the site lock, over a table
// in shared memory as the daemon has it.
TEST_F(OnlineTable, ClaimsCountTheTable) {
    key_t key = unit_ipc_key();
    // The key is written in hex, then the stream is switched back to decimal for max_users.
    std::ofstream(dir + "/korvex.conf") << "ipc_key " << std::hex << key << std::dec << "\nmax_users 8\n";
    cleanup_acl();
    ASSERT_EQ(readacl((dir + "/korvex.conf").c_str()), 1);
    init_shm();
    // readacl must succeed before init_shm, which attaches the shared table and leaves this
    // process on slot 0.
    ASSERT_EQ(PID, 0);
    live_pids live;
    uint32_t me = static_cast<uint32_t>(getpid());
    const online_rec rows[] = {
        slot("bob", me, "ident@h1", "RETR a", 4096), slot("bob", live.add(), "other@h2"),
        slot("bob", static_cast<uint32_t>(dead_pid()), "ident@h1", "STOR g", 100, 200),
        slot("bob", live.add(), "x@y@h1", "RETR b", 100), slot("alice", live.add(), "a@h1", "stor c", 10, 200),
        slot("bob", live.add(), "b@xh1", "APPE d", 1), slot("carol", live.add(), "c@h1", "RETR e", 0, 200)};
    // Writes the rows straight into the shared table, starting at this process's slot 0.
    std::copy(std::begin(rows), std::end(rows), online);

    // Own slot and the other one whose host is h1 itself: "xh1" and h2 are
    // other hosts.
    EXPECT_EQ(claim_login("bob", 2, 0), login_room::host_full);
    // The same two sessions fit under a limit of three.
    EXPECT_EQ(claim_login("bob", 3, 0), login_room::ok);

    // own and total are the per-user and site-wide limits, with -1 leaving that limit out, and
    // uploads marks an upload request.
    struct Case { const char *name; int own, total, uploads; xfer_room want; };
    // Traced: the only other download counted is bob's RETR b, since slot 0 is the caller's and
    // carol's RETR e has moved no bytes; the running uploads are alice's stor c and bob's APPE d,
    // the dead STOR g not counted; so bob is full at an upload limit of 1 and carol, with nothing
    // running, is not.
    const Case cases[] = {
        {"bob", 0, -1, 0, xfer_room::own_full},  // limit 0 refuses even with nothing running
        {"nobody", 0, -1, 1, xfer_room::own_full},
        {"nobody", -1, 1, 0, xfer_room::site_full},  // one other download (own and idle ones do not count)
        {"nobody", -1, 2, 0, xfer_room::ok},
        {"nobody", -1, 2, 1, xfer_room::site_full},  // STOR (any case) and APPE
        {"nobody", -1, 3, 1, xfer_room::ok},
        {"bob", 1, -1, 1, xfer_room::own_full},
        {"bob", 2, -1, 1, xfer_room::ok},
        {"alice", 1, -1, 1, xfer_room::own_full},
        {"carol", 1, -1, 0, xfer_room::ok},
    };
    for (const Case& c : cases)
        EXPECT_EQ(claim_transfer(c.name, c.own, c.total, c.uploads), c.want)
            << c.name << " own " << c.own << " total " << c.total << " up " << c.uploads;
    EXPECT_FALSE(is_korvex_locked());
    clear_pid();
    cleanup_acl();
}

TEST_F(OnlineTable, KillByPid) {
    pid_t victim = idle_child();
    // eve's second slot names pid 1, a value dokill must refuse; the third holds the child that
    // really gets killed.
    use({slot("bob", static_cast<uint32_t>(getpid())), slot("eve", 1), slot("eve", static_cast<uint32_t>(victim))}, 0);

    struct Case { const char *arg; int want; };
    // Unknown, not a number, and values kill() would read as "every process"
    // or a process group, or init: none of them may reach kill().
    const Case refused[] = {{"999999", 1}, {"abc", 1}, {"-1", 1}, {"0", 1}, {"1", 1}, {"4294967295", 1}};
    for (const Case& c : refused) {
        reply_capture r;
        EXPECT_EQ(dokill(200, const_cast<char *>(c.arg)), c.want) << c.arg;
        auto lines = reply_lines(r);
        ASSERT_EQ(lines.size(), 2u) << c.arg;
        EXPECT_EQ(lines[0].rfind("200-", 0), 0u);
        EXPECT_EQ(lines[1].rfind("200 ", 0), 0u);
    }
    EXPECT_EQ(table[1].procid, 1u);

    std::string arg = std::to_string(victim);
    reply_capture r;
    EXPECT_EQ(dokill(200, arg.data()), 0);
    auto lines = reply_lines(r);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("200-", 0), 0u); // the continuation line comes first
    EXPECT_EQ(lines[1].rfind("200 ", 0), 0u);
    int status;
    // Reaps the child; its status must show death by SIGTERM.
    ASSERT_EQ(waitpid(victim, &status, 0), victim);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    // The slot stays the process's until it clears it, but counts no more.
    EXPECT_EQ(table[2].procid, static_cast<uint32_t>(victim));
    EXPECT_TRUE(slot_ended(table[2]));
    EXPECT_EQ(field(table[2].username), "");
    // The killer's name comes from uf.name, set to bob in SetUp, and the victim's user from the
    // slot before its name was blanked.
    EXPECT_NE(log("sysop.log").find("'bob' killed PID " + arg + " (eve)."), std::string::npos);
}

TEST_F(OnlineTable, KillGhostTakesTheLongestIdle) {
    pid_t older = idle_child(), newer = idle_child();
    online_rec a = slot("bob", static_cast<uint32_t>(newer));
    online_rec b = slot("bob", static_cast<uint32_t>(older));
    // b, the older child's slot, started 100 seconds back and a only 50, so b is the longest idle
    // and the one killed, whatever its place in the table.
    a.tstart_sec -= 50;
    b.tstart_sec -= 100;
    // alice's slot between them has another name, so it is no candidate.
    use({slot("bob", static_cast<uint32_t>(getpid())), a, slot("alice", 1), b}, 0);
    {
        reply_capture r;
        killghost(230, "bob");
        auto lines = reply_lines(r);
        // killghost adds one 230- continuation line and no closing line.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind("230-", 0), 0u);
    }
    int status;
    ASSERT_EQ(waitpid(older, &status, 0), older);
    EXPECT_EQ(table[3].procid, static_cast<uint32_t>(older));
    EXPECT_TRUE(slot_ended(table[3]));
    EXPECT_FALSE(slot_ended(table[1]));
    EXPECT_EQ(table[1].procid, static_cast<uint32_t>(newer));
    EXPECT_NE(log("login.log").find("'bob' killed a ghost with PID " + std::to_string(older) + "."), std::string::npos);
    // The newer child is still running, so it is killed and reaped here.
    kill(newer, SIGKILL);
    waitpid(newer, &status, 0);
}

TEST_F(OnlineTable, KickNeedsAName) {
    use({slot("bob", static_cast<uint32_t>(getpid()))}, 0);
    // A name of blanks counts as no name: killuser returns 1 with Invalid Entry.
    char empty[] = "   ";
    reply_capture r;
    EXPECT_EQ(killuser(200, empty), 1);
    auto lines = reply_lines(r);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Invalid Entry"), std::string::npos);
}

TEST_F(OnlineTable, WhoActionText) {
    time_t now = time(nullptr);
    // age is seconds between tstart_sec and now, and dir is 1 for an upload, 2 for a download and
    // 0 when the command is shown instead.
    struct Case { const char *status; uint64_t bytes; int age, mode; double speed; std::string want; int dir; };
    // Traced on the first row: the path is cut to its last component, that to 12 characters and
    // padded, and 12.34 printed with one decimal; with no bytes moved STOR f shows as plain text,
    // and mode 1 keeps only the verb of PORT where mode 0 keeps 17 characters.
    const Case cases[] = {
        {"STOR /incoming/some_long_file_name.rar\r\n", 5000, 100, 1, 12.34, "UL: some_long_fi at 12.3K/s", 1},
        {"APPE x.bin\r\n", 1, 0, 1, 1.0, "UL: x.bin        at 1.0K/s", 1},
        {"retr a/b/c.txt\r\n", 700, 0, 0, 2.0, "DL: c.txt        at 2.0K/s", 2},
        {"RETR", 700, 0, 1, 2.0, "DL:              at 2.0K/s", 2},
        {"STOR f", 0, 1, 1, 0, "STOR f", 0},  // no transfer running
        {"PORT 127,0,0,1,4,1", 0, 1, 1, 0, "PORT", 0},
        {"PORT 127,0,0,1,4,1", 0, 1, 0, 0, "PORT 127,0,0,1,4,", 0}, // 17 characters
        {"  CWD x  ", 0, 5, 1, 0, "CWD x", 0},
    };
    for (const Case& c : cases) {
        online_rec r = slot("bob", 1, "i@h", c.status, c.bytes);
        r.tstart_sec = static_cast<int32_t>(now - c.age);
        who_action a = who_action_text(r, c.mode, now, c.speed);
        EXPECT_EQ(a.text, c.want) << c.status;
        EXPECT_EQ(a.direction, c.dir) << c.status;
    }
    online_rec idle = slot("bob", 1, "i@h", "LIST");
    idle.tstart_sec = static_cast<int32_t>(now - 6);
    // After six seconds a LIST slot reads as idle time, where the CWD row at five seconds still
    // showed its command.
    EXPECT_EQ(who_action_text(idle, 1, now, 0).text.rfind("IDLE for ", 0), 0u);
}

TEST_F(OnlineTable, WhoFillsTheRowSlots) {
    online_rec own = slot("bob", static_cast<uint32_t>(getpid()), "b@h1", "SITE WHO");
    live_pids live;
    uint32_t eve = live.add();
    // Group 4242 and the values set below are each expected back in one row slot of cc.
    online_rec up = slot("eve", eve, "e@h2", "STOR /in/file.rar\r\n", 8000, 4242);
    up.tstart_sec -= 2;
    up.ssl_flag = 2;
    set_field(up.currentdir, "/site/in/file.rar");
    set_field(up.tagline, "hi");
    up.login_time = 12345;
    up.txfer_sec = 777;
    // Neither a free slot nor one whose process is gone is rendered.
    use({own, slot("gone", 0), up, slot("ghost", static_cast<uint32_t>(dead_pid()), "g@h3", "STOR x", 9000)}, 0);
    int result;
    {
        reply_capture r; // whatever the templates render
        // who renders through the templates; the capture swallows the reply.
        result = who(200, 2);
    }
    EXPECT_EQ(result, 0);
    // cc holds the last row rendered: eve's.
    EXPECT_EQ(field(cc.s[0]), "/site/in/file.rar");
    // Only 20 characters are compared, since the speed that follows depends on timing.
    EXPECT_EQ(field(cc.s[1]).substr(0, 20), "UL: file.rar     at ");
    EXPECT_EQ(field(cc.s[2]), "e@h2");
    EXPECT_EQ(field(cc.s[3]), "hi");
    EXPECT_EQ(field(cc.s[4]), "eve");
    EXPECT_EQ(field(cc.s[5]), std::to_string(eve));
    EXPECT_EQ(field(cc.s[6]), "4242");
    EXPECT_NE(field(cc.s[7]), "0.0K/s"); // the upload's speed went into the total
    EXPECT_EQ(field(cc.s[8]), "0.0K/s");
    EXPECT_EQ(field(cc.s[9]), "ctrl&data");
    // The login, transfer and idle globals are left holding the last rendered row's values.
    EXPECT_EQ(online_login, 12345);
    EXPECT_EQ(online_xfer, 777);
    EXPECT_EQ(online_idle, static_cast<time_t>(up.tstart_sec) + zonecorr);
}

TEST_F(OnlineTable, TransferSpeed) {
    struct Case { uint64_t bytes; double elapsed, want; };
    // Fewer than 500 bytes give 0; otherwise the result is K per second, e.g. 102400 bytes = 100 K
    // over 10 s = 10, and an elapsed time that is zero, negative or NaN is taken as 0.1 s, so 1 K
    // gives 10.
    const Case cases[] = {
        {499, 1, 0},
        {500, 1, 500 / 1024.0},
        {102400, 10, 10},
        {1024, 0, 10},    // no time measured: one tenth of a second
        {1024, -3, 10},
        {1024, NAN, 10},
    };
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(transfer_speed(c.bytes, c.elapsed), c.want) << c.bytes << " " << c.elapsed;
    EXPECT_EQ(transfer_speed(600, INFINITY), 1); // a speed of zero shows as 1

    online_rec r = slot("bob", 1, "i@h", "RETR x", 10240);
    use({r}, 0);
    deltay = 1;
    deltax = 2;
    // Slot 0's 10240 bytes are 10 K; with these deltay and deltax set the speed comes out as 5.
    EXPECT_DOUBLE_EQ(calc_time(0), 5);
    deltay = 0;
    table[0].bytes_xfer = 499;
    EXPECT_EQ(calc_time(0), 0);
    EXPECT_EQ(calc_time(7), 0);
}

TEST_F(OnlineTable, RateLimiterPlan) {
    // now is in microseconds: window splits it into txfer_sec and txfer_usec.
    const int64_t now = 1'000'000'000'000'000LL / 1000; // any fixed time
    // A slot whose transfer window started age_us microseconds before now with bytes counted in
    // it; a negative age starts it after now.
    auto window = [now](uint64_t bytes, int64_t age_us) {
        online_rec r = slot("u", 10, "i@h", "RETR a");
        r.bytes_txfer = bytes;
        int64_t start = now - age_us;
        r.txfer_sec = static_cast<uint32_t>(start / 1000000);
        r.txfer_usec = static_cast<uint32_t>(start % 1000000);
        return r;
    };
    struct Case {
        const char *what;
        online_rec me;
        uint64_t user;
        // An empty rate_plan means no sleep and the same window.
        rate_plan want;
    };
    // Traced: 2048 bytes at 1024 per second need 2 s and 0.5 s have passed, so the sleep is
    // 1500000 us; at 4096 per second they need 0.5 s, 0.1 s beyond the 0.4 s passed; at 1024000
    // they need 2 ms, less the 1 ms floor, 1000 us.
    const Case cases[] = {
        {"no user limit", window(50000, 10), 0, {}},
        {"no user limit: the window still restarts", window(50000, 1500000), 0, {0, true}},
        {"user limit waits for 1024 bytes", window(1000, 10), 1024, {}},
        {"2048 bytes at 1024/s after 0.5 s", window(2048, 500000), 1024, {1500000, true}},
        {"2048 bytes at 4096/s after 0.4 s", window(2048, 400000), 4096, {100000, false}},
        {"the window restarts after a second", window(2048, 3000000), 1024, {0, true}},
        {"zero elapsed counts as 1 ms", window(2048, -5), 1024000, {1000, false}},
    };
    for (const Case& c : cases) {
        rate_plan p = plan_rate(c.me, now, c.user);
        EXPECT_EQ(p.user_sleep, c.want.user_sleep) << c.what;
        EXPECT_EQ(p.new_window, c.want.new_window) << c.what;
    }
}

TEST_F(OnlineTable, IdleAgeText) {
    zonecorr = 0;
    // 65 s is 1 min 5 s, padded to eight characters; 3725 s is 1 h 2 min 5 s and takes the hour
    // field; a future time shows as zero.
    EXPECT_EQ(std::string(pid_hms_format(time(nullptr) - 65)), "   01:05");
    EXPECT_EQ(std::string(pid_hms_format(time(nullptr) - 3725)), "01:02:05");
    EXPECT_EQ(std::string(pid_hms_format(time(nullptr) + 100)), "   00:00");
}

} // namespace
