// Set-up and release of the online table, its semaphore and the
// directory-log cache segment.
//
// Every daemon of a site races every other at connection time, so the
// set-up is written to survive the races the old design lost:
// - the semaphore is looked up, else created exclusively; losing the
//   creation race means looking it up again;
// - the last process to leave removes the table and the semaphore while it
//   holds the lock, so a starting process either attaches before that (and
//   the leaver sees two attachments and removes nothing) or finds its
//   semaphore gone (EIDRM/EINVAL) and does the whole set-up again; a leaver
//   detaches before it gives the lock back, so of several leaving together
//   the last one sees itself alone; a leaver that can't get the lock
//   (another program of the site holds it) removes nothing;
// - a slot is claimed under the lock, and only a slot whose holder is gone
//   for certain (kill gives ESRCH) is taken over.
#include "db/online_shm.h"

#include "db/dirlog_cache.h"
#include "process/config.h"
#include "process/globals.h"
#include "process/hooks.h"
#include "process/log.h"
#include "process/signals.h"
#include "process/strnames.h"
#include "process/sys/shm.h"
#include "process/sys/unique_fd.h"
#include "process/util.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

online_rec *online;
int PID = -1;
int max_users = 1;
int non_exempt = 1;
void *shm_dirlog_cache;
uint32_t *last_dirlog_filesize;
dirlog_cache_trailer *dirlog_cache_extra;

namespace {

int sem_id = -1;
int table_id = -1;
int dirlog_id = -1;
bool lock_held;
// The site lock held keeps the replies back (process/hooks.h).
void set_lock_held(bool held) {
    if (held == lock_held) return;
    lock_held = held;
    if (held) raise_lock_hold();
    else lower_lock_hold();
}
kv::shm_attachment table_attachment;
kv::shm_attachment dirlog_attachment;

// Set-up attempts when the semaphore keeps disappearing under us.
constexpr int kSetupAttempts = 50;
// The lock is held for short stretches only: a wait this long is logged,
// and goes on only while the holder lives (the waits run with signals held,
// so not even the idle alarm ends them), up to the session's idle time-out.
constexpr int kLockWaitSeconds = 10;
// A connection waits this long for a live holder before its greeting, as
// long as it then gets to log in.
constexpr int kStartLockSeconds = 60;
// At logout the lock only decides who removes the table; a leaver that
// does not get it soon leaves the table to the next one.
constexpr int kLogoutLockSeconds = 2;

bool vanished(int err) { return err == EIDRM || err == EINVAL; }

// The semaphore and the table belong to root with mode 0644; after login
// the process runs as the user, who may neither change the semaphore nor
// remove the segment. Such operations run as root.
struct as_root {
    std::optional<root_section> section;
    as_root() {
        if (geteuid() != 0) section.emplace();
    }
};

// The wait for the lock runs with the signals held (as root): it looks for
// an end asked for this often.
constexpr long long kLockStepNs = 100000000LL;

// One semop on semaphore 0 with SEM_UNDO, so a process that dies holding
// the lock gives it back. Returns 0 or the errno.
// Taking the lock gives up after `seconds` with EAGAIN, or at once with
// EINTR when the session is asked to end.
int sem_step(int delta, int seconds = kLockWaitSeconds) {
    as_root root;
    sembuf op{0, static_cast<short>(delta), SEM_UNDO};
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += seconds;
    for (;;) {
        timespec now, left{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        long long ns = (deadline.tv_sec - now.tv_sec) * 1000000000LL + (deadline.tv_nsec - now.tv_nsec);
        ns = std::min(ns, kLockStepNs);
        if (ns > 0) {
            left.tv_sec = static_cast<time_t>(ns / 1000000000LL);
            left.tv_nsec = static_cast<long>(ns % 1000000000LL);
        }
        if (semtimedop(sem_id, &op, 1, &left) == 0) return 0;
        int err = errno;
        if (err != EINTR && err != EAGAIN) return err;
        if (delta < 0 && end_due()) return EINTR;
        if (err == EAGAIN && ns < kLockStepNs) return EAGAIN;
    }
}

// The process that changed the semaphore last: with the lock taken, its
// holder (or, for a program that set the value by hand, that program).
pid_t lock_holder() {
    as_root root;
    int pid = semctl(sem_id, 0, GETPID);
    return pid > 0 ? static_cast<pid_t>(pid) : 0;
}

bool process_lives(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

// A program of the site that took the lock without undo and died leaves it
// taken for good: the value stays 0 and the last changer named is gone.
// Such a lock is taken back by one waiter: the claim on an abstract socket
// name of this semaphore lets one at a time look, and only while the value
// is 0 and the gone holder is still the last changer is the lost unit given
// back and taken with undo, in one step (the value stays 0 throughout).
// true when this process holds the lock now.
bool take_back(pid_t holder) {
    if (holder <= 0 || process_lives(holder)) return false;
    kv::unique_fd claim(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!claim.ok()) return false;
    sockaddr_un name{};
    name.sun_family = AF_UNIX;
    std::string text = strprintf("korvex site lock %d", sem_id);
    memcpy(name.sun_path + 1, text.data(), std::min(text.size(), sizeof name.sun_path - 1));
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + text.size());
    if (bind(claim.get(), reinterpret_cast<sockaddr *>(&name), len) != 0) return false;
    as_root root;
    if (semctl(sem_id, 0, GETPID) != holder || process_lives(holder)) return false;
    sembuf ops[3] = {{0, 0, IPC_NOWAIT}, {0, 1, 0}, {0, -1, SEM_UNDO}};
    if (semop(sem_id, ops, 3) != 0) return false;
    error_log("the site lock was left taken by pid %d, which is gone: taken back", static_cast<int>(holder));
    return true;
}

// Takes the lock, waiting while its holder lives, up to `bound` seconds. A
// wait past kLockWaitSeconds is logged with the holder, and so is giving up.
// 0, EAGAIN when the lock stays busy, or another errno.
int take_lock(int bound) {
    int waited = std::min(bound, kLockWaitSeconds);
    int err = sem_step(-1, waited);
    if (err != EAGAIN) return err;
    pid_t holder = lock_holder();
    if (take_back(holder)) return 0;
    holder = lock_holder(); // another waiter may have taken it back
    bool lives = process_lives(holder);
    if (lives && bound > waited) {
        error_log("the site lock has been held by pid %d for %d s: waiting up to %d s more", static_cast<int>(holder),
                  waited, bound - waited);
        err = sem_step(-1, bound - waited);
        if (err == 0) error_log("the site lock held by pid %d came free", static_cast<int>(holder));
        if (err != EAGAIN) return err;
        waited = bound;
        lives = process_lives(holder);
    }
    error_log("the site lock stayed busy for %d s (pid %d%s): nothing done", waited, static_cast<int>(holder),
              lives ? " holds it" : " is gone without giving it back");
    return EAGAIN;
}

// A command waits for a live holder up to the idle time-out (what a client
// waits for a reply anyway): its idle alarm would end the session then, so
// the wait ends a second before it and the refusal goes out.
int command_wait_bound() {
    unsigned left = alarm(0);
    alarm(left);
    if (left) return std::max(1, static_cast<int>(left) - 1);
    return timeout > 0 ? timeout : kLockWaitSeconds;
}

[[noreturn]] void ipc_failure(const char *text) {
    error_log("%s", text);
    say(550, text);
    end_session(0);
}

[[noreturn]] void semop_failure(int err) {
    error_log("semop() failed with errno %d", err);
    say(550, strprintf("semop() failed with errno %d", err).c_str());
    end_session(0);
}

[[noreturn]] void segment_failure(int string_number, int line) {
    korvex_unlock();
    say_string(550, string_number, nullptr);
    my_assert_fail("0", "pids", line, "init_shm");
}

// A key setting: hexadecimal, the whole argument. 0 would be IPC_PRIVATE, a
// new private semaphore of value 0 for every process, on which each one
// waits for ever; a mistyped key reads as 0 too. Neither can name the
// site's table: logged, refused, the session ends before anything is made.
key_t key_setting(const char *name, long def) {
    acl_entry *cur = nullptr;
    acl_entry *e = getaclentry(name, &cur);
    const char *text = e && e->arg[0] ? e->arg[0] : nullptr;
    long value = def;
    if (text) {
        char *end = nullptr;
        errno = 0;
        value = strtol(text, &end, 16);
        if (end == text || *end || errno == ERANGE) value = 0;
    }
    key_t key = static_cast<key_t>(value);
    if (value < INT32_MIN || value > UINT32_MAX || key == IPC_PRIVATE) {
        error_log("%s %s can't name the online table: a hexadecimal key other than 0 is needed",
               name, text ? text : strprintf("%lx", value).c_str());
        say_string(550, str::online_get_failed, nullptr);
        end_session(0);
    }
    return key;
}

void read_slot_count() {
    acl_entry *cur = nullptr;
    acl_entry *e = getaclentry("max_users", &cur);
    if (!e || !e->arg[0]) {
        max_users = non_exempt = 1;
        return;
    }
    long n = strtol(e->arg[0], nullptr, 10);
    if (n < 1) end_session(0);
    long extra = e->arg[1] ? strtol(e->arg[1], nullptr, 10) : 0;
    if (extra < 0) extra = 0;
    // The segment size is a product with the slot size: keep it sane.
    if (n > 100000) n = 100000;
    if (extra > 100000) extra = 100000;
    non_exempt = static_cast<int>(n);
    max_users = static_cast<int>(n + extra);
}

// false: the semaphore vanished meanwhile, start over.
bool setup_semaphore(key_t key) {
    for (;;) {
        sem_id = semget(key, 1, 0);
        if (sem_id >= 0) break;
        if (errno != ENOENT) ipc_failure("semget() failed");
        sem_id = semget(key, 1, IPC_CREAT | IPC_EXCL | 0644);
        if (sem_id >= 0) {
            if (semctl(sem_id, 0, SETVAL, 1) == 0) return true;
            if (vanished(errno)) return false;
            ipc_failure("semctl() failed");
        }
        if (errno != EEXIST) ipc_failure("semget() failed");
        // Another process created it after our look-up: look again.
    }
    int val = semctl(sem_id, 0, GETVAL);
    if (val < 0) {
        if (vanished(errno)) return false;
        ipc_failure("semctl() failed");
    }
    if (val >= 2) {
        error_log("fixing semop() value left by an older korvex, val was %d now is 1", val);
        if (semctl(sem_id, 0, SETVAL, 1) != 0) {
            if (vanished(errno)) return false;
            ipc_failure("semctl() failed");
        }
    }
    return true;
}

void attach_table(key_t key) {
    size_t size = static_cast<size_t>(max_users) * sizeof(online_rec);
    table_id = shmget(key, size, IPC_CREAT | 0644);
    if (table_id < 0) segment_failure(str::online_get_failed, __LINE__);
    shmctl(table_id, SHM_LOCK, nullptr); // best effort
    void *addr = shmat(table_id, nullptr, 0);
    if (addr == reinterpret_cast<void *>(-1)) segment_failure(str::online_attach_failed, __LINE__);
    table_attachment.reset(addr);
    online = static_cast<online_rec *>(addr);
}

void attach_dirlog_cache(key_t key) {
    bool created = false;
    for (;;) {
        dirlog_id = shmget(key, DIRLOG_CACHE_SIZE, 0);
        if (dirlog_id >= 0) break;
        if (errno != ENOENT) segment_failure(str::online_get_failed, __LINE__);
        dirlog_id = shmget(key, DIRLOG_CACHE_SEGMENT, IPC_CREAT | IPC_EXCL | 0644);
        if (dirlog_id >= 0) {
            created = true;
            break;
        }
        if (errno != EEXIST) segment_failure(str::online_get_failed, __LINE__);
    }
    void *addr = shmat(dirlog_id, nullptr, 0);
    if (addr == reinterpret_cast<void *>(-1)) segment_failure(str::online_attach_failed, __LINE__);
    dirlog_attachment.reset(addr);
    shm_dirlog_cache = addr;
    last_dirlog_filesize = reinterpret_cast<uint32_t *>(static_cast<char *>(addr) + DIRLOG_CACHE_SIZE_WORD);
    shmid_ds ds;
    dirlog_cache_extra = shmctl(dirlog_id, IPC_STAT, &ds) == 0 && ds.shm_segsz >= DIRLOG_CACHE_SEGMENT
                             ? reinterpret_cast<dirlog_cache_trailer *>(static_cast<char *>(addr) + DIRLOG_CACHE_TRAILER)
                             : nullptr;
    if (created) init_dirlog_cache();
}

} // namespace

std::string slot_host_text(std::string_view ident, std::string_view host) {
    // The host is what the per-host session limit compares: a long ident
    // gives way so that "@host" always fits the field.
    constexpr size_t room = sizeof online_rec::host - 1;
    if (host.size() + 1 > room) host = host.substr(0, room - 1);
    ident = ident.substr(0, std::min(ident.size(), room - 1 - host.size()));
    return std::string(ident) + "@" + std::string(host);
}

namespace {

online_rec new_slot_record() {
    online_rec r{};
    set_field(r.username, "-NEW-");
    set_field(r.status, "Connecting...");
    set_field(r.host, slot_host_text(authuser, remotehost));
    r.procid = static_cast<uint32_t>(getpid());
    r.login_time = static_cast<uint32_t>(time(nullptr) + zonecorr);
    timeval now;
    gettimeofday(&now, nullptr);
    r.tstart_sec = static_cast<uint32_t>(now.tv_sec);
    r.tstart_usec = static_cast<int32_t>(now.tv_usec);
    r.txfer_sec = static_cast<uint32_t>(now.tv_sec);
    r.txfer_usec = static_cast<uint32_t>(now.tv_usec);
    return r;
}

// A slot can be taken when it is free, names our own pid (left by an earlier
// process with the same pid: it cannot be us yet), or its process is gone
// for certain. EPERM means the process lives under another user.
bool slot_takeable(uint32_t procid) {
    if (procid == 0 || procid == static_cast<uint32_t>(getpid())) return true;
    if (!pid_is_signalable(procid)) return true;
    return kill(static_cast<pid_t>(procid), 0) != 0 && errno == ESRCH;
}

// Frees the slot of a process that is gone, under the lock that slot claims
// take and only while it still names that process, so a session that claims
// it meanwhile keeps it. The lock is only tried: when it is busy the slot
// stays for the next scan (it is not counted either way).
void reclaim_slot(int i, uint32_t procid) {
    bool was_held = lock_held;
    if (!was_held) {
        as_root root;
        sembuf op{0, -1, SEM_UNDO | IPC_NOWAIT};
        if (semop(sem_id, &op, 1) != 0) return;
        set_lock_held(true);
    }
    if (online[i].procid == procid) online[i] = online_rec{};
    if (!was_held) korvex_unlock();
}

} // namespace

bool slot_in_use(int i) {
    if (!online || i < 0 || i >= max_users) return false;
    uint32_t procid = online[i].procid;
    if (procid == 0) return false;
    if (i == PID || !slot_takeable(procid)) return true;
    reclaim_slot(i, procid);
    return false;
}

bool pid_is_signalable(uint32_t procid) {
    // Never 0, 1 or a value that kill() reads as a process group.
    return procid > 1 && procid <= 0x3FFFFFFFu;
}

int is_korvex_locked() { return lock_held ? 1 : 0; }

int korvex_lock() {
    if (lock_held) my_assert_fail("!is_korvex_locked()", "pids", __LINE__, __func__);
    int err = take_lock(command_wait_bound());
    if (err == EAGAIN || err == EINTR) return 1; // busy, or the session is asked to end
    if (err) semop_failure(err);
    set_lock_held(true);
    return 0;
}

bool site_lock_ready() {
    if (!online || lock_held) return true;
    if (korvex_lock() != 0) return false;
    korvex_unlock();
    return true;
}

void korvex_unlock() {
    if (!lock_held) my_assert_fail("is_korvex_locked()", "pids", __LINE__, __func__);
    int err = sem_step(+1);
    set_lock_held(false);
    if (err) semop_failure(err);
}

void init_shm() {
    key_t key = key_setting("ipc_key", DEFAULT_IPC_KEY);
    key_t dirlog_key = key_setting("ipc_key_dirlog", static_cast<long>(static_cast<uint32_t>(key)) + 1);
    read_slot_count();

    for (int attempt = 0;; ++attempt) {
        if (attempt == kSetupAttempts) ipc_failure("semget() failed");
        if (!setup_semaphore(key)) continue;
        int err = take_lock(kStartLockSeconds);
        if (vanished(err)) continue;
        if (err == EINTR) end_session(0);
        if (err) semop_failure(err);
        set_lock_held(true);
        break;
    }

    online_rec rec = new_slot_record();
    attach_table(key);
    attach_dirlog_cache(dirlog_key);
    for (int i = 0; i < max_users; ++i) {
        if (slot_takeable(online[i].procid)) {
            online[i] = rec;
            PID = i;
            break;
        }
    }
    korvex_unlock();

    if (PID < 0) {
        say_text_file(550, "sitefull");
        say(550, "");
        end_session(0);
    }
}

online_rec *my_slot() { return online && PID >= 0 ? &online[PID] : nullptr; }

// For the crash report: the command line this session was running.
const char *online_current_command() {
    static char status[sizeof(online_rec::status) + 1];
    online_rec *slot = my_slot();
    if (!slot) return nullptr;
    memcpy(status, slot->status, sizeof slot->status);
    status[sizeof slot->status] = 0;
    return status;
}

void clear_pid() {
    if (PID < 0 || !online) return;
    as_root root;
    bool was_held = lock_held;
    if (!was_held) {
        // The semaphore may be gone already (removed from outside), or held
        // by another program of the site; the slot is still ours to clear.
        if (take_lock(kLogoutLockSeconds) == 0) set_lock_held(true);
    }
    if (online[PID].procid == static_cast<uint32_t>(getpid())) online[PID] = online_rec{};

    bool removed = false;
    shmid_ds ds;
    bool last = shmctl(table_id, IPC_STAT, &ds) == 0 && ds.shm_nattch == 1;
    // Only the holder of the lock removes the table and the semaphore: a
    // program that holds it would go on under a lock nobody else sees any
    // more, beside sessions that make a fresh one.
    if (last && !lock_held)
        error_log("the site lock is held by pid %d at logout: the online table stays for the next session",
                  static_cast<int>(lock_holder()));
    if (last && lock_held) {
        int res = shmctl(table_id, IPC_RMID, nullptr);
        if (res == -1) my_assert_fail("res!=-1", "pids", __LINE__, __func__);
        semctl(sem_id, 0, IPC_RMID);
        set_lock_held(false);
        removed = true;
    }
    // Detached before the lock is given back: a process that leaves after us
    // must not count us among the attached, or when the last ones leave
    // together each sees another still there and none removes the table.
    online = nullptr;
    table_attachment.reset();
    if (!removed && lock_held && !was_held) korvex_unlock();
    PID = -1;
}

namespace {
// The crash report of the process layer names the command (process/hooks.h).
const bool s_command_source_installed = (set_current_command_source(online_current_command), true);
} // namespace
