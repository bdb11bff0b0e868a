// Lock files, reads and rewrites shared by user and group account files.
//
// The lock is a file "<name>.lock" beside the account file holding the
// holder's pid. It is created exclusively, so two waiters can never both
// believe they hold it, and it is broken only when its holder is gone: a
// holder that lives but does not run (stopped, swapped out, starved) keeps
// it however long that lasts, since it still means to write the copy it
// read. A lock that names no holder is broken once it is far older than any
// real read-modify-write takes. Should a lock be taken from its holder all
// the same (by hand, by another program), the holder never writes its
// copy: the rewrite checks that the lock it took is still its own.
//
// A hold lasts well under a millisecond, and many sessions of one account
// queue for it at login and after each transfer. A holder of this daemon
// keeps a flock on its lock file for the hold; its waiters block on that
// flock, so a release wakes one of them (and a holder that dies releases it
// at once). A waiter sleeps on the flock at once: one that looked at it
// for a while first took the lock no sooner on a busy machine, and its
// looking slowed every other session down. A lock of another program
// carries no flock: its waiters watch the directory and try again the
// moment the lock file goes.
#include "accounts/acctfile.h"

#include "process/hooks.h"
#include "process/log.h"
#include "process/signals.h"
#include "process/sys/unique_fd.h"
#include "process/bounded_wait.h"
#include "process/timedlock.h"
#include "process/util.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <string_view>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr time_t lock_stale_seconds = kLockStaleSeconds;
// A holder that dies never removes its lock, so a waiter looks at the lock
// this often even when nothing happens in the directory.
constexpr long look_again_ms = 50;
// Without a directory watch, poll fast at first, then back off.
constexpr long first_poll_us = 1000, last_poll_us = 50000;

enum class lock_state { absent, ours, live, stale, unknown };

struct lock_info {
    lock_state state;
    pid_t pid;
};

// A look at the lock as far as the session's own identity can see it.
bool lock_present(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Reads the lock as root: a lock we cannot read is still a lock.
lock_info inspect_lock(const std::string &path) {
    root_section root;
    kv::unique_fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.ok()) return {errno == ENOENT ? lock_state::absent : lock_state::unknown, 0};
    char buf[50];
    ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
    struct stat st;
    bool old = fstat(fd.get(), &st) == 0 && time(nullptr) - st.st_mtime > lock_stale_seconds;
    buf[n > 0 ? n : 0] = 0;
    pid_t pid = static_cast<pid_t>(atoi(buf));
    if (pid > 0 && pid == getpid()) return {lock_state::ours, pid};
    if (pid > 0) return {kill(pid, 0) != 0 && errno == ESRCH ? lock_state::stale : lock_state::live, pid};
    // A lock without a holder's pid (written by hand, or by another program
    // that was killed halfway): only age breaks it.
    return {old ? lock_state::stale : lock_state::unknown, pid};
}

// The rewrite's temporary file, made without a name while the lock is
// waited for, and named by the rewrite: a name linked to a made file
// changes the directory for less long than a file created under it, and
// every holder's rename and every waiter's try queue behind such changes.
// A waiter killed while it waits leaves nothing behind.
class rewrite_temp {
public:
    rewrite_temp() = default;
    explicit rewrite_temp(const std::string &dir) {
        root_section root;
        fd_.reset(::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    }
    // The file under the name `tmp`, as root; invalid when there is none.
    kv::unique_fd name(const std::string &tmp) {
        if (!fd_.ok()) return {};
        kv::unique_fd fd = std::move(fd_);
        auto link_it = [&] { return linkat(fd.get(), "", AT_FDCWD, tmp.c_str(), AT_EMPTY_PATH) == 0; };
        if (link_it()) return fd;
        // Left behind by an earlier process with our pid.
        if (errno == EEXIST && unlink(tmp.c_str()) == 0 && link_it()) return fd;
        return {};
    }

private:
    kv::unique_fd fd_;
};

// The locks this process took and has not given back, with the identity
// of each lock file (whether it is still ours is then one lstat, where the
// sections under the lock are on every session's way in and out), the
// rewrite's temporary file, and the lock file held open with a flock on it
// for the hold, which the waiters of this daemon queue on (declared last,
// so that it is given up first).
struct held_lock {
    dev_t dev;
    ino_t ino;
    rewrite_temp temp;
    kv::unique_fd file;
};
std::map<std::string, held_lock> &taken_locks() {
    static std::map<std::string, held_lock> locks;
    return locks;
}

// Each lock held keeps the replies back (process/hooks.h) until it is
// given back.
void note_taken(const std::string &lock, kv::unique_fd file, rewrite_temp temp) {
    struct stat st;
    if (!(file.ok() ? fstat(file.get(), &st) == 0 : lstat(lock.c_str(), &st) == 0)) return;
    auto [it, fresh] = taken_locks().insert_or_assign(lock, held_lock{st.st_dev, st.st_ino, std::move(temp), std::move(file)});
    (void)it;
    if (fresh) raise_lock_hold();
}

void forget_taken(const std::string &lock) {
    if (taken_locks().erase(lock)) lower_lock_hold();
}

// For a lock this process took: whether it still holds it. For any other
// lock: whether it names this process.
bool still_ours(const std::string &lock) {
    auto it = taken_locks().find(lock);
    if (it == taken_locks().end()) return inspect_lock(lock).state == lock_state::ours;
    struct stat st;
    return lstat(lock.c_str(), &st) == 0 && st.st_dev == it->second.dev && st.st_ino == it->second.ino;
}

// The rewrite files ("<file>:<pid>.lock"), claims on the lock
// ("<file>.lock:<pid>") and set-aside stale locks ("<file>.lock:<pid>.stale")
// of processes killed in the middle: nobody else removes them. Only dead
// pids' leftovers go, so a live rewrite of the file keeps its temporary file.
void remove_leftovers(const std::string &lock) {
    std::string file = lock.substr(0, lock.size() - 5);
    size_t slash = file.rfind('/');
    std::string dir = slash == std::string::npos ? "." : file.substr(0, slash);
    std::string base = file.substr(slash == std::string::npos ? 0 : slash + 1);
    root_section root;
    DIR *d = opendir(dir.c_str());
    if (!d) return;
    std::vector<std::string> gone;
    while (struct dirent *e = readdir(d)) {
        std::string_view n(e->d_name);
        std::string_view rest;
        if (n.substr(0, base.size() + 1) == base + ":") {
            rest = n.substr(base.size() + 1);
            if (rest.size() < 6 || rest.substr(rest.size() - 5) != ".lock") continue;
            rest.remove_suffix(5);
        } else if (n.substr(0, base.size() + 6) == base + ".lock:") {
            rest = n.substr(base.size() + 6);
        } else {
            continue;
        }
        pid_t pid = static_cast<pid_t>(atoi(std::string(rest).c_str()));
        if (pid > 0 && pid != getpid() && kill(pid, 0) != 0 && errno == ESRCH) gone.emplace_back(n);
    }
    closedir(d);
    for (const std::string &n : gone) unlink((dir + "/" + n).c_str());
}

// Removes a stale lock. The lock is first renamed aside so that of several
// waiters only one removes it, and a fresh lock that replaced the stale one
// in the meantime is put back.
void break_lock(const char *who, const std::string &path, pid_t stale_pid) {
    root_section root;
    // Not the name of our own claim on the lock, which already exists.
    std::string aside = path + strprintf(":%d.stale", static_cast<int>(getpid()));
    if (rename(path.c_str(), aside.c_str()) != 0) return;
    char buf[50] = {0};
    {
        kv::unique_fd fd(::open(aside.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.ok()) {
            ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
            buf[n > 0 ? n : 0] = 0;
        }
    }
    pid_t pid = static_cast<pid_t>(atoi(buf));
    if (pid != stale_pid && pid > 0 && kill(pid, 0) == 0) {
        if (link(aside.c_str(), path.c_str()) != 0) { /* a newer lock is in place */ }
        unlink(aside.c_str());
        return;
    }
    unlink(aside.c_str());
    error_log(" --> WARNING: Forcing unlock for %s! <--- ", who);
    // A holder that died may have died in the middle of a rewrite.
    remove_leftovers(path);
}

// Our pid in a file of our own, moved into place as the lock, so the lock
// never exists empty: a holder killed halfway leaves either no lock or one
// that names it. The file is made once however many tries the lock takes.
class lock_claim {
public:
    explicit lock_claim(const std::string &lock)
        : lock_(lock), mine_(lock + strprintf(":%d", static_cast<int>(getpid()))) {}
    lock_claim(const lock_claim &) = delete;
    lock_claim &operator=(const lock_claim &) = delete;
    ~lock_claim() {
        if (!made_) return;
        root_section root;
        unlink(mine_.c_str());
    }
    // 0 when the lock is ours now, else errno (EEXIST: it is held).
    int take() {
        root_section root;
        // A claim without a name is linked into place: a waiter killed
        // while it waits leaves nothing behind in the users directory.
        if (!made_ && !anon_.ok()) anon_ = make_anonymous();
        if (anon_.ok()) {
            int rc = linkat(anon_.get(), "", AT_FDCWD, lock_.c_str(), AT_EMPTY_PATH) == 0 ? 0 : errno;
            if (rc == 0) held_ = std::move(anon_);
            if (rc == 0 || rc == EEXIST) return rc;
            anon_.reset(); // not linkable here: a named claim instead
        }
        if (!made_) {
            if (int err = make()) return err;
            made_ = true;
        }
        // Renamed into place where the file system can refuse to replace:
        // the claim then needs no removal, whose event would wake every
        // waiter once more.
        int rc = renameat2(AT_FDCWD, mine_.c_str(), AT_FDCWD, lock_.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
        if (rc == 0) made_ = false;
        if (rc == EINVAL || rc == ENOSYS) rc = link(mine_.c_str(), lock_.c_str()) == 0 ? 0 : errno;
        if (rc == 0) held_ = std::move(named_);
        return rc;
    }
    // After a take: the lock file, open with the flock on it.
    kv::unique_fd held() { return std::move(held_); }

private:
    // Root's alone, as every lock the daemon takes: a local account that
    // could open the lock file could hold its flock, on which our waiters
    // queue, for as long as it likes.
    static constexpr mode_t kLockFileMode = 0600;
    // The pid is written, and the flock taken, before the claim can be seen
    // under any name.
    static bool write_pid(int fd) {
        std::string pid = std::to_string(getpid());
        return ::write(fd, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size()) &&
               flock(fd, LOCK_EX | LOCK_NB) == 0;
    }
    kv::unique_fd make_anonymous() const {
        size_t slash = lock_.rfind('/');
        std::string dir = slash == std::string::npos ? "." : lock_.substr(0, slash);
        kv::unique_fd fd(::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, kLockFileMode));
        if (fd.ok() && !write_pid(fd.get())) fd.reset();
        return fd;
    }
    int make() {
        constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
        kv::unique_fd fd(::open(mine_.c_str(), flags, kLockFileMode));
        if (!fd.ok() && errno == EEXIST) {
            // Left behind by an earlier process with our pid.
            unlink(mine_.c_str());
            fd.reset(::open(mine_.c_str(), flags, kLockFileMode));
        }
        if (!fd.ok()) return errno;
        if (write_pid(fd.get())) {
            named_ = std::move(fd);
            return 0;
        }
        int err = errno ? errno : EIO;
        unlink(mine_.c_str());
        return err;
    }

    std::string lock_, mine_;
    bool made_ = false;
    kv::unique_fd anon_, named_, held_;
};

} // namespace

namespace {

long elapsed_ms(const struct timespec &since) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - since.tv_sec) * 1000 + (now.tv_nsec - since.tv_nsec) / 1000000;
}

// Wakes a waiter when the lock file is removed. Set up only
// once a wait is needed; where the directory cannot be watched the waiter
// polls instead.
class lock_watch {
public:
    explicit lock_watch(const std::string &lock) {
        size_t slash = lock.rfind('/');
        dir_ = slash == std::string::npos ? "." : lock.substr(0, slash);
        name_ = lock.substr(slash == std::string::npos ? 0 : slash + 1);
    }
    bool armed() const { return armed_; }
    // The caller looks at the lock again afterwards: it may have gone
    // before the watch began.
    void arm() {
        armed_ = true;
        root_section root;
        fd_.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        // A lock broken by a waiter is renamed aside first; that rare case
        // is seen by looking again, and every rewrite's rename stays quiet.
        if (fd_.ok() && inotify_add_watch(fd_.get(), dir_.c_str(), IN_DELETE) < 0) fd_.reset();
    }
    // Waits at most `ms`; true as soon as the lock file was removed.
    bool wait(long ms) {
        if (!fd_.ok()) {
            bounded_pause(wait_deadline::in_ms(std::max(1L, std::min(pause_us_ / 1000, ms))));
            pause_us_ = std::min(pause_us_ * 2, last_poll_us);
            return false;
        }
        // Other accounts' locks and claims come and go in the directory:
        // only events that name this lock end the wait (as does an end
        // asked for: the caller looks).
        wait_deadline until = wait_deadline::in_ms(ms);
        while (bounded_wait(fd_.get(), POLLIN, until) == wait_result::ready)
            if (names_lock()) return true;
        return false;
    }

private:
    bool names_lock() {
        alignas(struct inotify_event) char buf[4096];
        bool hit = false;
        ssize_t n;
        while ((n = ::read(fd_.get(), buf, sizeof buf)) > 0) {
            for (ssize_t at = 0; at < n;) {
                const auto *e = reinterpret_cast<const struct inotify_event *>(buf + at);
                if ((e->mask & IN_Q_OVERFLOW) || (e->len && name_ == e->name)) hit = true;
                at += static_cast<ssize_t>(sizeof *e + e->len);
            }
        }
        return hit;
    }

    std::string dir_, name_;
    kv::unique_fd fd_;
    bool armed_ = false;
    long pause_us_ = first_poll_us;
};

// Waits for the lock within `wait_ms` counted from `start`.
int wait_until(const std::string &lock, const char *who, const struct timespec &start, long wait_ms,
               lock_watch &watch) {
    for (;;) {
        lock_info l = inspect_lock(lock);
        if (l.state == lock_state::absent || l.state == lock_state::ours) return 0;
        if (l.state == lock_state::stale) {
            break_lock(who, lock, l.pid);
            return 0;
        }
        long left = wait_ms - elapsed_ms(start);
        if (left <= 0) return 1;
        if (!watch.armed()) {
            watch.arm();
            continue;
        }
        watch.wait(std::min(left, look_again_ms));
    }
}

} // namespace

int acct_wait_for_unlock(const std::string &lock, const char *who, long wait_ms) {
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    lock_watch watch(lock);
    return wait_until(lock, who, start, wait_ms, watch);
}

namespace {

// How long one wait in line lasts before the lock is looked at again (a
// forked child of the holder may keep its flock after the holder is gone).
constexpr long queue_look_ms = 1000;

// Waits in the kernel's queue of the lock's flock, which a holder of this
// daemon keeps for its hold: a release wakes one waiter, where a watch on
// the directory wakes all of them and each tries the lock. 1 with `queue`
// holding the flock won (the holder gave the lock back or died; the other
// waiters of that lock wait behind us until we give it up), 0 when the wait
// ran out, -1 when nobody holds the flock (a holder of another program, or
// the lock has just gone).
int wait_in_line(const std::string &lock, long ms, kv::unique_fd &queue) {
    kv::unique_fd file;
    {
        root_section root;
        file.reset(::open(lock.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!file.ok()) return -1;
    if (flock(file.get(), LOCK_EX | LOCK_NB) == 0) return -1;
    if (!flock_within(file.get(), ms)) return 0;
    queue = std::move(file);
    return 1;
}

} // namespace

int acct_lock(const std::string &lock, const char *who, long wait_ms) {
    // Past the command's alarm the session would end in the middle of the
    // wait (a login's 421), where the caller could still have answered.
    wait_ms = wait_within_alarm(wait_ms);
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    lock_watch watch(lock);
    lock_claim claim(lock);
    // Not for a lock already ours: its temporary file is already made.
    rewrite_temp temp;
    if (!taken_locks().count(lock)) {
        size_t slash = lock.rfind('/');
        temp = rewrite_temp(slash == std::string::npos ? "." : lock.substr(0, slash));
    }
    // Whether to look at the lock after a failed try: not when it has just
    // gone and another waiter was only quicker to take it.
    bool look = true;
    kv::unique_fd queue; // given up once the lock is ours, or the wait ends
    for (int failures = 0; failures < 5;) {
        // An end asked for ends the wait as its deadline would.
        if (!may_go_on()) return 1;
        // A lock that is there is not tried: a try changes the directory
        // (and fails), and the holder's rewrite and release wait for such
        // changes; a look does not.
        int err = lock_present(lock) ? EEXIST : claim.take();
        if (err == 0) {
            note_taken(lock, claim.held(), std::move(temp));
            return 0;
        }
        if (err != EEXIST) {
            ++failures;
            bounded_pause(wait_deadline::in_ms(1000));
            continue;
        }
        long left = wait_ms - elapsed_ms(start);
        if (look) {
            lock_info l = inspect_lock(lock);
            if (l.state == lock_state::ours) {
                if (!taken_locks().count(lock)) note_taken(lock, kv::unique_fd(), std::move(temp));
                return 0;
            }
            if (l.state == lock_state::stale) break_lock(who, lock, l.pid);
            if ((l.state == lock_state::stale || l.state == lock_state::absent) && left > 0) continue;
        }
        if (left <= 0) return 1;
        if (wait_in_line(lock, std::min(left, queue_look_ms), queue) >= 0) {
            look = true;
            continue;
        }
        if (!watch.armed()) {
            watch.arm(); // and try again: the lock may have gone before the watch began
            continue;
        }
        // Try the moment the lock goes, unless a quicker waiter has already
        // put up a new one (a look costs less than a try). After a quiet
        // while, look at the lock first: its holder may have died.
        look = true;
        while (watch.wait(std::min(left, look_again_ms))) {
            if (!lock_present(lock)) {
                look = false;
                break;
            }
            left = wait_ms - elapsed_ms(start);
            if (left <= 0) return 1;
        }
    }
    return 1;
}

void acct_unlock(const std::string &lock) {
    root_section root;
    // Only our own lock goes: a waiter may already hold a fresh one.
    if (still_ours(lock)) unlink(lock.c_str());
    forget_taken(lock);
}

void acct_unlock_all() {
    std::vector<std::string> held;
    for (const auto &l : taken_locks()) held.push_back(l.first);
    for (const std::string &lock : held) acct_unlock(lock);
}

int acct_read(const std::string &path, const char *Kind, const char *name, std::string &text) {
    kv::unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) {
        error_log("Err: %s for %s could not be opened.", Kind, name);
        return 1;
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        error_log("Err: %s for %s is bad.", Kind, name);
        return 1;
    }
    if (st.st_size <= 0) return 1;
    text.assign(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < text.size()) {
        ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 1;
        got += static_cast<size_t>(n);
    }
    return text[0] == 0 ? 1 : 0;
}

void acct_lines(const std::string &text,
                const std::function<void(const std::string &, std::string &, const std::string &)> &fn,
                std::initializer_list<std::string_view> only) {
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos) eol = text.size();
        std::string_view view(text.data() + pos, eol - pos);
        pos = eol + 1;
        view = view.substr(0, view.find('\0')); // an embedded NUL ends the line
        view = view.substr(0, view.find('#'));
        size_t kw = view.find_first_not_of(" \t");
        if (kw == std::string_view::npos) continue;
        std::string_view keyword = view.substr(kw, view.find_first_of(" \t", kw) - kw);
        if (only.size() && std::find(only.begin(), only.end(), keyword) == only.end()) continue;
        std::string line(view);
        std::string rest = line.size() > kw + keyword.size() + 1 ? line.substr(kw + keyword.size() + 1) : std::string();
        fn(std::string(keyword), line, rest);
    }
}

std::vector<char *> acct_words(std::string &line, size_t most) {
    std::vector<char *> words;
    char *save = nullptr;
    for (char *w = strtok_r(line.data(), " \t", &save); w && words.size() < most; w = strtok_r(nullptr, " \t", &save))
        words.push_back(w);
    return words;
}

void acct_rewrite_tail::finish() {
    if (written_.ok() && fsync(written_.get()) != 0)
        error_log("Couldn't sync %s %s to disk, error is %d", kind_, path_.c_str(), errno);
    written_.reset();
    replaced_.reset();
}

int acct_rewrite(const std::string &path, const std::string &text, const char *kind, acct_rewrite_tail *tail,
                 acct_file file) {
    acct_rewrite_tail own;
    if (!tail) tail = &own;
    // The temporary name holds a ":" (never part of an account name) and
    // ends in ".lock", which every scan of the account directories passes over.
    std::string tmp = path + strprintf(":%u.lock", static_cast<unsigned>(getpid()));
    std::string lock = path + ".lock";
    auto held = taken_locks().find(lock);
    // Every write needs its writer's own lock: a copy written without it
    // would undo what other sessions booked meanwhile. A file made anew is
    // locked for its write, so that no other writer makes it meanwhile.
    struct new_file_lock {
        std::string lock;
        ~new_file_lock() {
            if (!lock.empty()) acct_unlock(lock);
        }
    } made;
    // A record whose file went (its account purged or renamed) would come
    // back as an account without a passwd entry that nobody could add again.
    auto gone = [&] {
        error_log("Err: %s %s is not written: the file is gone (renamed or removed) and is not made again", kind,
                  path.c_str());
        return 1;
    };
    if (held == taken_locks().end()) {
        struct stat there;
        if (lstat(path.c_str(), &there) == 0 || errno != ENOENT) {
            error_log("Err: %s %s is not written: this process does not hold its lock", kind, path.c_str());
            return 1;
        }
        if (file != acct_file::anew) return gone();
        std::string who = path.substr(path.rfind('/') + 1);
        if (acct_lock(lock, who.c_str()) != 0) {
            error_log("Err: %s %s is not written: its lock could not be had", kind, path.c_str());
            return 1;
        }
        made.lock = lock;
        held = taken_locks().find(lock);
    }
    root_section root;
    uid_t owner = 0;
    gid_t group = 0;
    mode_t mode = 0644;
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            error_log("Error: %s %s is not a regular file", kind, path.c_str());
            return 1;
        }
        owner = st.st_uid;
        group = st.st_gid;
        mode = st.st_mode & 07777;
        if ((mode & 0644) != 0644) {
            error_log("Permissions on %s %s were %o instead of 644 or better", kind, path.c_str(),
                   static_cast<unsigned>(mode & 0777));
            mode = 0644;
        }
        // Whoever may write an account file may give its user any flag.
        if (mode & 022) {
            error_log("Permissions on %s %s were %o: group and others may not write it, now %o", kind, path.c_str(),
                      static_cast<unsigned>(mode & 0777), static_cast<unsigned>(mode & 0755));
            mode &= ~static_cast<mode_t>(022);
        }
        // Held open so that the rename does not free the old file's blocks:
        // that happens when the tail closes it.
        tail->replaced_.reset(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    } else if (file != acct_file::anew) {
        // Looked at under the lock: whoever removes an account file takes it.
        return gone();
    }
    kv::unique_fd fd = held != taken_locks().end() ? held->second.temp.name(tmp) : kv::unique_fd();
    int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    if (!fd.ok()) fd.reset(::open(tmp.c_str(), flags, 0600));
    if (!fd.ok() && errno == EEXIST) {
        // Left behind by an earlier process with our pid.
        unlink(tmp.c_str());
        fd.reset(::open(tmp.c_str(), flags, 0600));
    }
    if (!fd.ok()) {
        error_log("Unable to create %s %s", kind, tmp.c_str());
        return 1;
    }
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    if (fchown(fd.get(), owner, group) != 0) { /* not root: the file stays ours */ }
    bool chmod_ok = fchmod(fd.get(), mode) == 0;
    // A second descriptor for the tail's sync: closing this one still
    // reports a failed write-back (network file systems flush at close).
    kv::unique_fd keep(dup(fd.get()));
    if (done != text.size() || ::close(fd.release()) != 0) {
        if (unlink(tmp.c_str()) != 0) error_log("Unable to remove temp %s %s: %d", kind, tmp.c_str(), errno);
        error_log("Creation of %s for %s failed.", kind, path.c_str());
        return 1;
    }
    // A holder whose lock was taken from it read its copy before others
    // wrote theirs: writing it would undo them.
    if (held == taken_locks().end() || !still_ours(lock)) {
        unlink(tmp.c_str());
        error_log("Err: the lock on %s %s was taken from this process: its copy is not written", kind,
                  path.c_str());
        return 1;
    }
    // The rename replaces the file whole for every reader; the data is
    // pushed to the disk by the tail (ext4 in its default mode writes a file
    // renamed over another before it commits the rename itself).
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        error_log("Couldn't update %s for %s, rename error is %d", kind, path.c_str(), errno);
        unlink(tmp.c_str());
        return 1;
    }
    if (!chmod_ok) error_log("Chmod on %s %s failed", kind, path.c_str());
    tail->written_ = std::move(keep);
    tail->path_ = path;
    tail->kind_ = kind;
    return 0;
}
