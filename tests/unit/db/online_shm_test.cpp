// The online table in real System V IPC objects, driven by forked session
// processes. Each test uses its own key and removes what it leaves.
#include "ipc_keys.h"
#include "session/online.h"

#include "process/config.h"
#include "process/globals.h"
#include "process/util.h"

#include "tempdir.h"
#include "db/online_shm.h"
#include "session/online_who.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <sys/sem.h>
#include <sys/file.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct session {
    pid_t pid = -1;
    int to_child = -1;   // a byte here ends the session (clear_pid)
    int from_child = -1;
    int slot = -1, slots = 0, exempt_limit = 0;
};

bool read_full(int fd, void *buf, size_t n) {
    char *p = static_cast<char *>(buf);
    while (n) {
        ssize_t r = read(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

class OnlineShm : public ::testing::Test {
protected:
    temp_dir tmp;
    std::string dir = tmp.path();
    key_t key = 0;

    void SetUp() override {
        fs::create_directories(dir + "/logs");
        kv_strncpy(datapath, dir.c_str(), sizeof datapath);
        kv_strncpy(authuser, "ident", sizeof authuser);
        kv_strncpy(remotehost, "client.example", sizeof remotehost);
        zonecorr = 0;
        // Keys of our own, apart from the end-to-end sites' keys.
        key = unit_ipc_key();
        signal(SIGPIPE, SIG_IGN); // a session that ended early closed its pipe
        configure("max_users 5 2");
    }
    void TearDown() override {
        remove_ipc();
    }

    void configure(const std::string& extra) {
        std::ofstream(dir + "/korvex.conf") << "ipc_key " << std::hex << key << std::dec << "\n" << extra << "\n";
        cleanup_acl();
        ASSERT_EQ(readacl((dir + "/korvex.conf").c_str()), 1);
    }
    void remove_ipc() { remove_unit_ipc(key); }
    bool table_exists() { return shmget(key, 0, 0) >= 0; }
    bool semaphore_exists() { return semget(key, 0, 0) >= 0; }
    std::string log(const char *name) { return tmp.read(std::string("logs/") + name); }

    // A session process: claims its slot, reports it, waits, then logs out
    // through clear_pid. gate, when given, is read before init_shm so that
    // many sessions can be released at once.
    session start(int gate = -1, bool hold = true) {
        int down[2], up[2];
        EXPECT_EQ(pipe(down), 0);
        EXPECT_EQ(pipe(up), 0);
        session s;
        s.pid = fork();
        if (s.pid == 0) {
            close(down[1]);
            close(up[0]);
            char c;
            if (gate >= 0 && read(gate, &c, 1) != 1) _exit(3);
            init_shm();
            int report[3] = {PID, max_users, non_exempt};
            if (write(up[1], report, sizeof report) != sizeof report) _exit(4);
            if (hold && read(down[0], &c, 1) != 1) _exit(5);
            clear_pid();
            _exit(0);
        }
        close(down[0]);
        close(up[1]);
        s.to_child = down[1];
        s.from_child = up[0];
        if (gate < 0) collect(s);
        return s;
    }
    void collect(session& s) {
        int report[3];
        if (read_full(s.from_child, report, sizeof report)) {
            s.slot = report[0];
            s.slots = report[1];
            s.exempt_limit = report[2];
        }
    }
    int finish(session& s) {
        if (write(s.to_child, "x", 1) != 1) {}
        close(s.to_child);
        close(s.from_child);
        int status = 0;
        waitpid(s.pid, &status, 0);
        return status;
    }

    std::vector<unsigned char> segment() {
        int id = shmget(key, 0, 0);
        if (id < 0) return {};
        shmid_ds ds;
        shmctl(id, IPC_STAT, &ds);
        void *p = shmat(id, nullptr, SHM_RDONLY);
        if (p == reinterpret_cast<void *>(-1)) return {};
        auto *b = static_cast<unsigned char *>(p);
        std::vector<unsigned char> copy(b, b + ds.shm_segsz);
        shmdt(p);
        return copy;
    }
};

uint32_t u32_at(const std::vector<unsigned char>& b, size_t off) {
    uint32_t v;
    memcpy(&v, &b[off], sizeof v);
    return v;
}
std::string text_at(const std::vector<unsigned char>& b, size_t off, size_t width) {
    const char *p = reinterpret_cast<const char *>(&b[off]);
    return std::string(p, strnlen(p, width));
}

TEST_F(OnlineShm, SlotLayoutSeenFromOutside) {
    time_t before = time(nullptr);
    session a = start();
    session b = start();
    ASSERT_EQ(a.slot, 0);
    ASSERT_EQ(b.slot, 1);
    EXPECT_EQ(a.slots, 7); // "max_users 5 2"
    EXPECT_EQ(a.exempt_limit, 5);

    std::vector<unsigned char> seg = segment();
    // The slots, and a trailer shorter than a slot: size / 904 counts 7.
    ASSERT_EQ(seg.size(), 7u * 904u + sizeof(online_table_trailer));
    EXPECT_EQ(seg.size() / 904, 7u);
    for (const session& s : {a, b}) {
        size_t base = static_cast<size_t>(s.slot) * 904;
        EXPECT_EQ(text_at(seg, base + 0, 64), "");
        EXPECT_EQ(text_at(seg, base + 64, 24), "-NEW-");
        EXPECT_EQ(text_at(seg, base + 88, 256), "Connecting...");
        EXPECT_EQ(seg[base + 344] | seg[base + 345] << 8, 0);
        EXPECT_EQ(text_at(seg, base + 346, 256), "ident@client.example");
        EXPECT_EQ(text_at(seg, base + 602, 256), "");
        EXPECT_EQ(u32_at(seg, base + 860), 0u);
        uint32_t login = u32_at(seg, base + 864);
        EXPECT_GE(login, static_cast<uint32_t>(before));
        EXPECT_LE(login, static_cast<uint32_t>(time(nullptr)));
        uint32_t tstart = u32_at(seg, base + 868);
        EXPECT_GE(tstart, static_cast<uint32_t>(before));
        // gettimeofday may already be in the next second that time() still lags.
        EXPECT_LE(tstart, static_cast<uint32_t>(time(nullptr)) + 1);
        EXPECT_LT(u32_at(seg, base + 872), 1000000u);
        EXPECT_EQ(u32_at(seg, base + 880), u32_at(seg, base + 872));
        EXPECT_EQ(u32_at(seg, base + 876), u32_at(seg, base + 868)); // window starts with the session
        EXPECT_EQ(u32_at(seg, base + 884) | u32_at(seg, base + 888) | u32_at(seg, base + 892) | u32_at(seg, base + 896), 0u);
        EXPECT_EQ(u32_at(seg, base + 900), static_cast<uint32_t>(s.pid));
    }
    EXPECT_EQ(u32_at(seg, 2 * 904 + 900), 0u);

    int cache = shmget(key + 1, 0, 0);
    ASSERT_GE(cache, 0);
    shmid_ds ds;
    shmctl(cache, IPC_STAT, &ds);
    // The documented 0x201004 bytes, then the daemon's own trailer: a program
    // attaching 0x201004 bytes gets the segment all the same.
    EXPECT_EQ(ds.shm_segsz, DIRLOG_CACHE_SEGMENT);
    EXPECT_GT(DIRLOG_CACHE_TRAILER, 0x201004);
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0644);

    EXPECT_EQ(finish(a), 0);
    seg = segment();
    for (size_t i = 0; i < 904; ++i) ASSERT_EQ(seg[i], 0) << "byte " << i << " of the freed slot";
    EXPECT_EQ(u32_at(seg, 904 + 900), static_cast<uint32_t>(b.pid));
    EXPECT_EQ(finish(b), 0);
}

TEST_F(OnlineShm, LastSessionRemovesTableAndSemaphoreButNotCache) {
    session a = start(), b = start();
    ASSERT_GE(a.slot, 0);
    ASSERT_GE(b.slot, 0);
    EXPECT_EQ(finish(a), 0);
    EXPECT_TRUE(table_exists());
    EXPECT_TRUE(semaphore_exists());
    EXPECT_EQ(finish(b), 0);
    EXPECT_FALSE(table_exists());
    EXPECT_FALSE(semaphore_exists());
    EXPECT_GE(shmget(key + 1, 0, 0), 0);

    // A new first session builds them again and reuses the cache.
    session c = start();
    EXPECT_EQ(c.slot, 0);
    EXPECT_TRUE(table_exists());
    EXPECT_EQ(finish(c), 0);
    EXPECT_FALSE(table_exists());
}

TEST_F(OnlineShm, StaleSemaphoreValueIsReset) {
    int s = semget(key, 1, IPC_CREAT | IPC_EXCL | 0644);
    ASSERT_GE(s, 0);
    ASSERT_EQ(semctl(s, 0, SETVAL, 3), 0);
    session a = start();
    ASSERT_EQ(a.slot, 0);
    EXPECT_EQ(semctl(s, 0, GETVAL), 1);
    EXPECT_NE(log("error.log").find("fixing semop() value left by an older korvex, val was 3 now is 1"),
              std::string::npos);
    EXPECT_EQ(finish(a), 0);
}

TEST_F(OnlineShm, SlotOfACrashedSessionIsReused) {
    session a = start(), b = start();
    ASSERT_EQ(a.slot, 0);
    ASSERT_EQ(b.slot, 1);
    kill(a.pid, SIGKILL);
    int status;
    waitpid(a.pid, &status, 0);
    close(a.to_child);
    close(a.from_child);
    // The dead session's slot still counts until somebody claims it.
    EXPECT_EQ(u32_at(segment(), 900), static_cast<uint32_t>(a.pid));
    session c = start();
    EXPECT_EQ(c.slot, 0);
    EXPECT_EQ(finish(c), 0);
    EXPECT_EQ(finish(b), 0);
    EXPECT_FALSE(table_exists());
}

// A session killed without its logout, behind a free slot the next one takes:
// the first count frees its slot (for the programs reading the table too).
TEST_F(OnlineShm, SlotOfAKilledSessionIsFreedByTheFirstCount) {
    session a = start(), b = start(), c = start();
    ASSERT_EQ(b.slot, 1);
    kill(b.pid, SIGKILL);
    waitpid(b.pid, nullptr, 0);
    close(b.to_child);
    close(b.from_child);
    EXPECT_EQ(finish(a), 0); // slot 0 free; c keeps the table
    EXPECT_EQ(u32_at(segment(), 904 + 900), static_cast<uint32_t>(b.pid));
    int up[2];
    ASSERT_EQ(pipe(up), 0);
    pid_t p = fork();
    if (p == 0) {
        init_shm();
        int report[2] = {PID, users_online(0)};
        if (write(up[1], report, sizeof report) != sizeof report) _exit(4);
        clear_pid();
        _exit(0);
    }
    close(up[1]);
    int report[2] = {-1, -1};
    EXPECT_TRUE(read_full(up[0], report, sizeof report));
    close(up[0]);
    waitpid(p, nullptr, 0);
    EXPECT_EQ(report[0], 0);
    EXPECT_EQ(report[1], 2); // itself and c
    std::vector<unsigned char> table = segment();
    EXPECT_EQ(u32_at(table, 904 + 900), 0u);
    EXPECT_EQ(text_at(table, 904 + 64, 24), "");
    EXPECT_EQ(finish(c), 0);
    EXPECT_FALSE(table_exists());
}

TEST_F(OnlineShm, FullSiteAndZeroSlots) {
    configure("max_users 1");
    session a = start();
    ASSERT_EQ(a.slot, 0);
    session b = start();
    EXPECT_EQ(b.slot, -1); // no slot: the session ends
    EXPECT_EQ(finish(b), 0);
    EXPECT_EQ(finish(a), 0);
    EXPECT_FALSE(table_exists());

    configure("max_users 0");
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t p = fork();
    if (p == 0) {
        dup2(out[1], 1);
        init_shm();
        _exit(9);
    }
    close(out[1]);
    char buf[64];
    EXPECT_EQ(read(out[0], buf, sizeof buf), 0); // ended without a reply
    close(out[0]);
    int status;
    waitpid(p, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(table_exists());
    EXPECT_FALSE(semaphore_exists());
}

TEST_F(OnlineShm, ManyFirstConnectionsAtOnce) {
    configure("max_users 40");
    for (int round = 0; round < 12; ++round) {
        int gate[2];
        ASSERT_EQ(pipe(gate), 0);
        // Half the sessions hold their slots; the other half leave at once,
        // so set-up races with the last leaver's removal.
        std::vector<session> s;
        for (int i = 0; i < 24; ++i) s.push_back(start(gate[0], i % 2 == 0));
        close(gate[0]);
        std::string go(24, 'g');
        ASSERT_EQ(write(gate[1], go.data(), go.size()), 24);
        close(gate[1]);
        std::set<int> held;
        for (int i = 0; i < 24; ++i) {
            collect(s[static_cast<size_t>(i)]);
            EXPECT_GE(s[static_cast<size_t>(i)].slot, 0) << "round " << round << " session " << i;
            if (i % 2 == 0) held.insert(s[static_cast<size_t>(i)].slot);
        }
        EXPECT_EQ(held.size(), 12u) << "two live sessions in one slot";
        for (session& x : s) {
            int status = finish(x);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        EXPECT_FALSE(table_exists()) << "round " << round;
        EXPECT_FALSE(semaphore_exists()) << "round " << round;
    }
}

TEST_F(OnlineShm, SessionsLeavingTogetherStillRemoveTheTable) {
    // Each leaver counts the attachments; one that counted the others before
    // they let go of the table must not leave it behind when all go at once.
    configure("max_users 40");
    for (int round = 0; round < 20; ++round) {
        std::vector<session> s;
        for (int i = 0; i < 16; ++i) s.push_back(start());
        for (session& x : s) {
            ASSERT_GE(x.slot, 0);
            ASSERT_EQ(write(x.to_child, "x", 1), 1);
        }
        for (session& x : s) {
            int status = finish(x);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        ASSERT_FALSE(table_exists()) << "round " << round;
        ASSERT_FALSE(semaphore_exists()) << "round " << round;
    }
}

TEST_F(OnlineShm, LockIsReleasedByDeathAndGuarded) {
    session a = start();
    ASSERT_EQ(a.slot, 0);
    // A process that dies holding the lock gives it back (SEM_UNDO).
    pid_t p = fork();
    if (p == 0) {
        init_shm();
        korvex_lock();
        _exit(is_korvex_locked() ? 0 : 1);
    }
    int status;
    waitpid(p, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(semctl(semget(key, 0, 0), 0, GETVAL), 1);

    p = fork();
    if (p == 0) {
        init_shm();
        {
            korvex_lock_guard g;
            if (g.busy() || !is_korvex_locked()) _exit(1);
            {
                korvex_lock_guard inner; // the holder keeps it
                if (inner.busy()) _exit(4);
            }
            if (!is_korvex_locked()) _exit(5);
        }
        if (is_korvex_locked()) _exit(2);
        korvex_lock();
        korvex_lock(); // taking it twice ends the session
        _exit(3);
    }
    waitpid(p, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NE(log("error.log").find("ASSERT: (!is_korvex_locked()) in file pids"), std::string::npos);
    EXPECT_EQ(semctl(semget(key, 0, 0), 0, GETVAL), 1);
    EXPECT_EQ(finish(a), 0);
    EXPECT_FALSE(table_exists());
}

TEST_F(OnlineShm, LoggedInUserCanLockAndLeave) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to change the effective uid";
    // After login the process runs with the user's effective uid; the
    // root-owned semaphore and table must still be usable and removable.
    pid_t p = fork();
    if (p == 0) {
        init_shm();
        if (seteuid(65534) != 0) _exit(1);
        korvex_lock();
        korvex_unlock();
        clear_pid();
        _exit(geteuid() == 65534 ? 0 : 2);
    }
    int status;
    waitpid(p, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(table_exists());
    EXPECT_FALSE(semaphore_exists());
}

// Who may lose the site lock to a waiter's take-back. A holder is judged by
// the holder file's flock, which only a holder keeps and the kernel drops
// at its death, never by the semaphore's last changer: a wait for zero by
// anyone who may read the semaphore makes that one the last changer.
TEST_F(OnlineShm, TakeBackVerdict) {
    struct row {
        const char *name;
        bool holder_file;  // the holder keeps the holder file's flock
        bool undo;         // it takes the semaphore with SEM_UNDO
        bool dies;         // and exits holding it
        bool wait_for_zero; // then another process waits for zero and exits
        bool taken_back;
    };
    const row rows[] = {
        {"a live holder, whoever waits for zero", true, true, false, true, false},
        {"a live holder without undo", true, false, false, false, false},
        {"a holder that died without undo", true, false, true, true, true},
        {"a tool that died without undo, holder file never taken", false, false, true, false, true},
        {"a tool that keeps no holder file, past the wait", false, true, false, false, true},
    };
    session a = start();
    ASSERT_EQ(a.slot, 0);
    std::string holder_path = dir + "/locks/site";
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        int sem = semget(key, 0, 0);
        ASSERT_EQ(semctl(sem, 0, GETVAL), 1);
        // The waiter's session starts before the holder takes the lock.
        int ready[2], go[2], up[2], down[2];
        for (int *p : {ready, go, up, down}) ASSERT_EQ(pipe(p), 0);
        char c;
        pid_t waiter = fork();
        if (waiter == 0) {
            timeout = 2; // the command's wait for a live holder
            init_shm();
            if (write(ready[1], "r", 1) != 1 || read(go[0], &c, 1) != 1) _exit(3);
            int got = korvex_lock();
            if (got == 0) korvex_unlock();
            clear_pid();
            _exit(got == 0 ? 0 : 1);
        }
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        pid_t holder = fork();
        if (holder == 0) {
            int fd = open(holder_path.c_str(), O_RDWR);
            if (r.holder_file && flock(fd, LOCK_EX) != 0) _exit(1);
            sembuf take{0, -1, static_cast<short>(r.undo ? SEM_UNDO : 0)};
            if (semop(sem, &take, 1) != 0) _exit(2);
            if (write(up[1], "h", 1) != 1) _exit(3);
            if (r.dies) _exit(0);
            if (read(down[0], &c, 1) != 1) _exit(4);
            sembuf give{0, 1, static_cast<short>(r.undo ? SEM_UNDO : 0)};
            _exit(semop(sem, &give, 1) == 0 ? 0 : 5);
        }
        ASSERT_EQ(read(up[0], &c, 1), 1);
        if (r.dies) waitpid(holder, nullptr, 0);
        if (r.wait_for_zero) {
            pid_t exiter = fork();
            if (exiter == 0) {
                sembuf zero{0, 0, 0};
                _exit(semop(sem, &zero, 1) == 0 ? 0 : 1);
            }
            waitpid(exiter, nullptr, 0);
        }
        ASSERT_EQ(write(go[1], "g", 1), 1);
        int status = 0;
        waitpid(waiter, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status) == 0, r.taken_back) << log("error.log");
        if (!r.dies) {
            if (write(down[1], "x", 1) != 1) {}
            waitpid(holder, nullptr, 0);
        }
        for (int *p : {ready, go, up, down}) close(p[0]), close(p[1]);
        // What the take-back took, it took with undo: given back at the
        // waiter's exit. A live holder without undo gave its unit back.
        int value = semctl(sem, 0, GETVAL);
        if (r.taken_back && !r.dies) semctl(sem, 0, SETVAL, 1); // two holders: the tool's unit came back too
        else EXPECT_EQ(value, 1);
    }
    EXPECT_EQ(finish(a), 0);
}

TEST(SlotHostText, TheHostAlwaysFits) {
    EXPECT_EQ(slot_host_text("alice", "127.0.0.1"), "alice@127.0.0.1");
    // A long ident gives way: the field ends with "@host" whatever it says.
    std::string shown = slot_host_text(std::string(255, 'u'), "client.example.org");
    EXPECT_EQ(shown.size(), sizeof online_rec::host - 1);
    EXPECT_EQ(shown, std::string(255 - 19, 'u') + "@client.example.org");
    EXPECT_EQ(slot_host_text("x@evil", "h"), "x@evil@h");
}

} // namespace
