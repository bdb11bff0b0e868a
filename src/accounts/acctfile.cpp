// Lock files, reads and rewrites shared by user and group account files.
//
// The lock is a file "<name>.lock" beside the account file holding the
// holder's pid. It is created exclusively, so two waiters can never both
// believe they hold it, and it is broken only when its holder is gone or it
// is far older than any real read-modify-write takes.
#include "accounts/acctfile.h"

#include "process/log.h"
#include "process/signals.h"
#include "process/sys/unique_fd.h"
#include "process/util.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

constexpr time_t lock_stale_seconds = kLockStaleSeconds;
// A hold lasts milliseconds: poll fast at first, then back off.
constexpr long first_poll_us = 1000, last_poll_us = 50000;

enum class lock_state { absent, ours, live, stale, unknown };

struct lock_info {
    lock_state state;
    pid_t pid;
};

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
    if (pid > 0 && kill(pid, 0) != 0 && errno == ESRCH) return {lock_state::stale, pid};
    // An empty lock is one being written right now; only age breaks it.
    return {old ? lock_state::stale : lock_state::unknown, pid};
}

// Removes a stale lock. The lock is first renamed aside so that of several
// waiters only one removes it, and a fresh lock that replaced the stale one
// in the meantime is put back.
void break_lock(const char *who, const std::string &path, pid_t stale_pid) {
    root_section root;
    std::string aside = path + strprintf(":%d", static_cast<int>(getpid()));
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
    kv_log(2, "error.log", " --> WARNING: Forcing unlock for %s! <--- ", who);
}

// 0 created, else errno. The pid is written to a file of our own first and
// linked into place, so the lock never exists empty: a holder killed halfway
// leaves either no lock or one that names it.
int create_lock(const std::string &path) {
    root_section root;
    std::string mine = path + strprintf(":%d", static_cast<int>(getpid()));
    unlink(mine.c_str());
    kv::unique_fd fd(::open(mine.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.ok()) return errno;
    std::string pid = std::to_string(getpid());
    bool written = ::write(fd.get(), pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
    int err = written ? 0 : (errno ? errno : EIO);
    if (written && link(mine.c_str(), path.c_str()) != 0) err = errno;
    unlink(mine.c_str());
    return err;
}

} // namespace

namespace {

long elapsed_ms(const struct timespec &since) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - since.tv_sec) * 1000 + (now.tv_nsec - since.tv_nsec) / 1000000;
}

// Waits for the lock within `wait_ms` counted from `start`.
int wait_until(const std::string &lock, const char *who, const struct timespec &start, long wait_ms) {
    long pause = first_poll_us;
    for (;;) {
        lock_info l = inspect_lock(lock);
        if (l.state == lock_state::absent || l.state == lock_state::ours) return 0;
        if (l.state == lock_state::stale) {
            break_lock(who, lock, l.pid);
            return 0;
        }
        if (elapsed_ms(start) >= wait_ms) return 1;
        usleep(static_cast<useconds_t>(pause));
        pause = pause * 2 > last_poll_us ? last_poll_us : pause * 2;
    }
}

// The rewrite files ("<file>:<pid>.lock") and set-aside locks
// ("<file>.lock:<pid>") of processes killed in the middle: nobody else
// removes them. Called with the lock held, so no live rewrite of this file
// can be running, and only dead pids' leftovers go.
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

} // namespace

int acct_wait_for_unlock(const std::string &lock, const char *who, long wait_ms) {
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    return wait_until(lock, who, start, wait_ms);
}

int acct_lock(const std::string &lock, const char *who, long wait_ms) {
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (int failures = 0; failures < 5;) {
        int err = create_lock(lock);
        if (err == 0) {
            remove_leftovers(lock);
            return 0;
        }
        if (err != EEXIST) {
            ++failures;
            sleep(1);
            continue;
        }
        if (inspect_lock(lock).state == lock_state::ours) return 0;
        // Another waiter may win the freed lock first: the wait goes on
        // within the same budget.
        if (wait_until(lock, who, start, wait_ms)) return 1;
    }
    return 1;
}

void acct_unlock(const std::string &lock) {
    root_section root;
    // Only our own lock goes: a waiter may already hold a fresh one.
    if (inspect_lock(lock).state == lock_state::ours) unlink(lock.c_str());
}

int acct_read(const std::string &path, const char *Kind, const char *name, std::string &text) {
    kv::unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) {
        kv_log(2, "error.log", "Err: %s for %s could not be opened.", Kind, name);
        return 1;
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        kv_log(2, "error.log", "Err: %s for %s is bad.", Kind, name);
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

int acct_rewrite(const std::string &path, const std::string &text, const char *kind) {
    // The temporary name holds a ":" (never part of an account name) and
    // ends in ".lock", which every scan of the account directories passes over.
    std::string tmp = path + strprintf(":%u.lock", static_cast<unsigned>(getpid()));
    root_section root;
    uid_t owner = 0;
    gid_t group = 0;
    mode_t mode = 0644;
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            kv_log(2, "error.log", "Error: %s %s is not a regular file", kind, path.c_str());
            return 1;
        }
        owner = st.st_uid;
        group = st.st_gid;
        mode = st.st_mode & 07777;
        if ((mode & 0644) != 0644) {
            kv_log(2, "error.log", "Permissions on %s %s were %o instead of 644 or better", kind, path.c_str(),
                   static_cast<unsigned>(mode & 0777));
            mode = 0644;
        }
    }
    int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    kv::unique_fd fd(::open(tmp.c_str(), flags, 0600));
    if (!fd.ok() && errno == EEXIST) {
        // Left behind by an earlier process with our pid.
        unlink(tmp.c_str());
        fd.reset(::open(tmp.c_str(), flags, 0600));
    }
    if (!fd.ok()) {
        kv_log(2, "error.log", "Unable to create %s %s", kind, tmp.c_str());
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
    bool ok = done == text.size() && fsync(fd.get()) == 0 && ::close(fd.release()) == 0;
    if (!ok) {
        if (unlink(tmp.c_str()) != 0) kv_log(2, "error.log", "Unable to remove temp %s %s: %d", kind, tmp.c_str(), errno);
        kv_log(2, "error.log", "Creation of %s for %s failed.", kind, path.c_str());
        return 1;
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        kv_log(2, "error.log", "Couldn't update %s for %s, rename error is %d", kind, path.c_str(), errno);
        unlink(tmp.c_str());
        return 1;
    }
    if (!chmod_ok) kv_log(2, "error.log", "Chmod on %s %s failed", kind, path.c_str());
    return 0;
}
