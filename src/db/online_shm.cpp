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
#include "process/bounded_wait.h"
#include "process/config.h"
#include "process/globals.h"
#include "process/hooks.h"
#include "process/lockfile.h"
#include "process/log.h"
#include "process/signals.h"
#include "process/strnames.h"
#include "process/sys/shm.h"
#include "process/sys/unique_fd.h"
#include "process/timedlock.h"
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
#include <sys/file.h>
#include <sys/time.h>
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
// The holder lock: held by every holder of the semaphore for as long as it
// holds it, taken before the semaphore (see take_lock).
kv::unique_fd holder_lock;
key_t table_key;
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

// The holder file of the site lock, in the lock directory.
constexpr const char *kSiteLockName = "site";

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

// One semop on semaphore 0 with SEM_UNDO, so a process that dies holding
// the lock gives it back. Returns 0 or the errno.
// Taking the lock gives up after `seconds` with EAGAIN, or at once with
// EINTR when the session is asked to end (the house's wait sees it also
// with the signals held, as they are here, as root); giving it back never
// waits.
int sem_step(int delta, int seconds = kLockWaitSeconds) {
    as_root root;
    sembuf op{0, static_cast<short>(delta), SEM_UNDO};
    wait_result r = bounded_lock([&op] { return semop(sem_id, &op, 1); }, wait_deadline::in_ms(seconds * 1000L),
                                 delta < 0 ? end_policy::hear : end_policy::settle);
    switch (r) {
    case wait_result::ready: return 0;
    case wait_result::ended: return EINTR;
    case wait_result::timed_out: return EAGAIN;
    default: return errno ? errno : EIO;
    }
}

// The process that changed the semaphore last: with the lock taken, most
// often its holder, but any process that may read the semaphore changes it
// with a wait for zero, so it is named in log lines only, never trusted.
pid_t lock_holder() {
    as_root root;
    int pid = semctl(sem_id, 0, GETPID);
    return pid > 0 ? static_cast<pid_t>(pid) : 0;
}

bool process_lives(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

long long ms_since(long long start) { return monotonic_ms() - start; }

// Whether the table under our key, when there is one, is this site's: a
// session of another site on the same key holds its semaphore, and no
// verdict of ours may take that lock back.
bool table_is_ours();

void drop_holder_lock() {
    if (holder_lock.ok()) flock(holder_lock.get(), LOCK_UN);
}

// A program of the site that took the lock without undo and died leaves it
// taken for good. Every holder keeps the holder lock (a flock on a file
// only root can open) while it holds the semaphore, and the kernel drops
// it at the holder's death: a waiter that has the holder lock and still
// finds the semaphore taken knows its holder is gone (or never kept the
// holder lock, as a site tool must). Nobody else can be in this step, as
// it needs the holder lock too; the lost unit is given back and taken with
// undo in one step (the value stays 0 throughout), so the lock is given
// back at the taker's exit like any other.
// true when this process holds the lock now.
bool take_back() {
    as_root root;
    pid_t last = lock_holder();
    if (!table_is_ours()) {
        error_log("the site lock under ipc_key 0x%x is held by a program of another site: not taken back",
                  static_cast<unsigned>(table_key));
        return false;
    }
    // Given back just now: taken as usual.
    sembuf take{0, -1, SEM_UNDO | IPC_NOWAIT};
    if (semop(sem_id, &take, 1) == 0) return true;
    sembuf ops[3] = {{0, 0, IPC_NOWAIT}, {0, 1, 0}, {0, -1, SEM_UNDO}};
    if (semop(sem_id, ops, 3) != 0) return false;
    error_log("the site lock was left taken by a holder that is gone (last changed by pid %d): taken back",
              static_cast<int>(last));
    return true;
}

// Takes the lock, waiting while its holder lives, up to `bound` seconds. A
// wait past kLockWaitSeconds is logged with the holder, and so is giving up.
// 0, EAGAIN when the lock stays busy, EINTR when the session is asked to
// end, or another errno.
//
// Holders of ours (and site tools, as the README asks) take the holder lock
// first and the semaphore after it, so a waiter queues on the holder lock,
// and one that has it finds the semaphore free at once, unless a program
// that does not keep the holder lock holds it, or a holder died without
// undo: then it waits kLockWaitSeconds more, and takes it back.
int take_lock(int bound) {
    long long start = monotonic_ms();
    long bound_ms = bound * 1000L;
    long first = std::min(bound, kLockWaitSeconds) * 1000L;
    if (!flock_within(holder_lock.get(), first)) {
        if (end_due()) return EINTR;
        pid_t holder = lock_holder();
        if (bound_ms > first) {
            error_log("the site lock has been held by pid %d for %d s: waiting up to %d s more",
                      static_cast<int>(holder), kLockWaitSeconds, bound - kLockWaitSeconds);
            if (flock_within(holder_lock.get(), static_cast<long>(bound_ms - ms_since(start)))) {
                error_log("the site lock held by pid %d came free", static_cast<int>(holder));
            } else {
                if (end_due()) return EINTR;
                error_log("the site lock stayed busy for %d s (pid %d holds it): nothing done", bound,
                          static_cast<int>(holder));
                return EAGAIN;
            }
        } else {
            error_log("the site lock stayed busy for %d s (pid %d holds it): nothing done", bound,
                      static_cast<int>(holder));
            return EAGAIN;
        }
    }
    long long left = std::max(1000LL, bound_ms - ms_since(start));
    int err = sem_step(-1, static_cast<int>(std::min<long long>(kLockWaitSeconds, (left + 999) / 1000)));
    if (err == 0) return 0;
    if (err == EAGAIN && take_back()) return 0;
    pid_t holder = lock_holder();
    drop_holder_lock();
    if (err == EAGAIN)
        error_log("the site lock stayed busy for %d s (pid %d%s): nothing done",
                  static_cast<int>(ms_since(start) / 1000), static_cast<int>(holder),
                  process_lives(holder) ? " holds it" : " is gone without giving it back");
    return err;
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

// An object under our key that a local account made, or may change, is no
// object of the site: its maker could hold the lock or fill the table for
// as long as it likes. Root removes it (logged), and the set-up makes the
// site's own. true when it was removed.
bool squatted(const ipc_perm &p) { return p.uid != 0 || p.cuid != 0 || (p.mode & 0022) != 0; }

void log_squatter(const char *what, key_t key, const ipc_perm &p) {
    error_log("the %s under ipc_key 0x%x belongs to uid %u (made by uid %u, mode %04o), not to root: removed, the "
              "site makes its own",
              what, static_cast<unsigned>(key), static_cast<unsigned>(p.uid), static_cast<unsigned>(p.cuid),
              static_cast<unsigned>(p.mode & 0777));
}

bool drop_squatted_semaphore(int id, key_t key) {
    semid_ds ds{};
    if (semctl(id, 0, IPC_STAT, &ds) != 0 || !squatted(ds.sem_perm)) return false;
    log_squatter("semaphore", key, ds.sem_perm);
    semctl(id, 0, IPC_RMID);
    return true;
}

bool drop_squatted_segment(int id, key_t key) {
    shmid_ds ds{};
    if (shmctl(id, IPC_STAT, &ds) != 0 || !squatted(ds.shm_perm)) return false;
    log_squatter("shared memory", key, ds.shm_perm);
    shmctl(id, IPC_RMID, nullptr);
    return true;
}

// false: the semaphore vanished meanwhile, start over.
bool setup_semaphore(key_t key) {
    for (;;) {
        sem_id = semget(key, 1, 0);
        if (sem_id >= 0 && drop_squatted_semaphore(sem_id, key)) continue;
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

// What a table under our key says of itself.
struct table_owner {
    bool known = false;   // made by this daemon: the trailer says whose
    std::string site;
    uint32_t slots = 0;
    uint32_t dirlog_key = 0;
    size_t bytes = 0;
};

uint32_t s_dirlog_key;

std::string this_site() {
    std::string root = rootpath;
    if (root == "/") root.clear();
    while (!root.empty() && root.back() == '/') root.pop_back();
    return root + datapath;
}

size_t table_bytes() { return static_cast<size_t>(max_users) * sizeof(online_rec) + sizeof(online_table_trailer); }

// false when the segment can't be looked at (gone meanwhile).
bool read_owner(int id, table_owner *o) {
    shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) != 0) return false;
    o->bytes = ds.shm_segsz;
    if (o->bytes % sizeof(online_rec) != sizeof(online_table_trailer)) {
        // An older daemon's table has no trailer: its size tells its slots.
        o->slots = o->bytes % sizeof(online_rec) == 0 ? static_cast<uint32_t>(o->bytes / sizeof(online_rec)) : 0;
        return true;
    }
    void *addr = shmat(id, nullptr, SHM_RDONLY);
    if (addr == reinterpret_cast<void *>(-1)) return false;
    kv::shm_attachment view(addr);
    online_table_trailer t;
    memcpy(&t, static_cast<const char *>(view.get()) + o->bytes - sizeof t, sizeof t);
    if (memcmp(t.magic, kOnlineTableMagic, sizeof t.magic) != 0) return true;
    o->known = true;
    o->site.assign(t.site, strnlen(t.site, sizeof t.site));
    o->slots = t.slots;
    o->dirlog_key = t.dirlog_key;
    return true;
}

bool owner_is_us(const table_owner &o) {
    // One of our size without its trailer yet is being made (its maker
    // writes the trailer under the lock, where it is looked at again).
    if (!o.known) return o.bytes == static_cast<size_t>(max_users) * sizeof(online_rec) || o.bytes == table_bytes();
    return o.site == this_site() && o.slots == static_cast<uint32_t>(max_users) && o.dirlog_key == s_dirlog_key;
}

// The table under our key is another site's, or of another shape: the
// session refuses at once, and the cause is logged for the operator.
[[noreturn]] void foreign_table(const table_owner &o) {
    std::string theirs = o.known ? strprintf("site %s's (%u slots, dirlog key 0x%x)", o.site.c_str(), o.slots,
                                             o.dirlog_key)
                         : o.slots ? strprintf("a table of %u slots that names no site", o.slots)
                                   : strprintf("%zu bytes of shared memory that are no online table", o.bytes);
    error_log("the online table under ipc_key 0x%x is %s; this session is site %s's (%d slots, dirlog key 0x%x): "
              "refused, each site needs an ipc_key (and an ipc_key_dirlog) of its own",
              static_cast<unsigned>(table_key), theirs.c_str(), this_site().c_str(), max_users, s_dirlog_key);
    if (lock_held) korvex_unlock();
    say_string(550, str::online_get_failed, nullptr);
    end_session(0);
}

// Looks at the table under our key, if there is one: another site's (or
// another shape) is refused. -1 when there is none.
int check_table(key_t key) {
    for (;;) {
        int id = shmget(key, 0, 0);
        if (id < 0) return -1;
        if (drop_squatted_segment(id, key)) continue;
        table_owner o;
        if (!read_owner(id, &o)) continue; // removed meanwhile
        if (!owner_is_us(o)) foreign_table(o);
        return id;
    }
}

bool table_is_ours() {
    int id = shmget(table_key, 0, 0);
    if (id < 0) return true;
    table_owner o;
    return !read_owner(id, &o) || owner_is_us(o);
}

// Under the lock: attaches the table, made (with its trailer) when missing.
void attach_table(key_t key) {
    for (;;) {
        table_id = check_table(key);
        if (table_id >= 0) break;
        table_id = shmget(key, table_bytes(), IPC_CREAT | IPC_EXCL | 0644);
        if (table_id >= 0) break;
        if (errno != EEXIST) segment_failure(str::online_get_failed, __LINE__);
    }
    shmctl(table_id, SHM_LOCK, nullptr); // best effort
    void *addr = shmat(table_id, nullptr, 0);
    if (addr == reinterpret_cast<void *>(-1)) segment_failure(str::online_attach_failed, __LINE__);
    table_attachment.reset(addr);
    online = static_cast<online_rec *>(addr);
    shmid_ds ds;
    if (shmctl(table_id, IPC_STAT, &ds) == 0 && ds.shm_segsz == table_bytes()) {
        auto *t = reinterpret_cast<online_table_trailer *>(static_cast<char *>(addr) + ds.shm_segsz - sizeof(online_table_trailer));
        if (memcmp(t->magic, kOnlineTableMagic, sizeof t->magic) != 0) {
            online_table_trailer mine{};
            memcpy(mine.magic, kOnlineTableMagic, sizeof mine.magic);
            mine.slots = static_cast<uint32_t>(max_users);
            mine.dirlog_key = s_dirlog_key;
            set_field(mine.site, this_site());
            *t = mine;
        }
    }
}

void attach_dirlog_cache(key_t key) {
    bool created = false;
    for (;;) {
        // Looked up by key alone: a smaller segment of somebody else's must
        // be seen to be removed.
        dirlog_id = shmget(key, 0, 0);
        if (dirlog_id >= 0 && drop_squatted_segment(dirlog_id, key)) continue;
        if (dirlog_id >= 0 && shmget(key, DIRLOG_CACHE_SIZE, 0) < 0) segment_failure(str::online_get_failed, __LINE__);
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
        if (flock(holder_lock.get(), LOCK_EX | LOCK_NB) != 0) return;
        as_root root;
        sembuf op{0, -1, SEM_UNDO | IPC_NOWAIT};
        if (semop(sem_id, &op, 1) != 0) {
            drop_holder_lock();
            return;
        }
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
    drop_holder_lock();
    set_lock_held(false);
    if (err) semop_failure(err);
}

void init_shm() {
    key_t key = key_setting("ipc_key", DEFAULT_IPC_KEY);
    key_t dirlog_key = key_setting("ipc_key_dirlog", static_cast<long>(static_cast<uint32_t>(key)) + 1);
    read_slot_count();
    table_key = key;
    s_dirlog_key = static_cast<uint32_t>(dirlog_key);
    // Another site's table under our key is refused before its lock is
    // touched: its holders are not ours to wait for or to judge.
    (void)check_table(key);
    // Every holder of the semaphore keeps this lock file's flock while it
    // holds; a fresh descriptor, never one a parent process shares.
    holder_lock = open_lock_file(kSiteLockName);
    if (!holder_lock.ok()) {
        error_log("the site lock's holder file %s/%s/%s can't be opened: %s", datapath, kLockDirName, kSiteLockName,
                  strerror(errno));
        say_string(550, str::online_get_failed, nullptr);
        end_session(0);
    }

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
        drop_holder_lock();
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
