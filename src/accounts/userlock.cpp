// Finding, locking, loading and rewriting user account files.
//
// The lock is a file "<name>.lock" beside the account file holding the
// holder's pid. It is created exclusively, so two waiters can never both
// believe they hold it, and it is broken only when its holder is gone or it
// is far older than any real read-modify-write takes.
#include "accounts/userrec.h"

#include "accounts/passwd.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/rights.h"
#include "core/signals.h"
#include "core/sys/unique_fd.h"
#include "core/util.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int lock_polls = 20;            // waiter polls before giving up
constexpr int lock_poll_ms = 200;
constexpr time_t lock_stale_seconds = 60; // no legitimate hold lasts this long

std::string user_path(const char *name) { return std::string(datapath) + "/users/" + name; }
std::string lock_path(const char *name) { return user_path(name) + ".lock"; }

// A name that can only ever address a file inside the users directory.
bool safe_name(const char *name) { return name && *name && !strchr(name, '/'); }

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
void break_lock(const char *name, const std::string &path, pid_t stale_pid) {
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
    kv_log(2, "error.log", " --> WARNING: Forcing unlock for %s! <--- ", name);
}

// 0 created, else errno.
int create_lock(const std::string &path) {
    root_section root;
    kv::unique_fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.ok()) return errno;
    std::string pid = std::to_string(getpid());
    if (::write(fd.get(), pid.data(), pid.size()) != static_cast<ssize_t>(pid.size())) {
        int err = errno ? errno : EIO;
        unlink(path.c_str());
        return err;
    }
    return 0;
}

} // namespace

int isuser(const char *name) {
    if (!name) return 0;
    size_t len = strlen(name);
    if (len >= 5 && strcasecmp(name + len - 5, ".lock") == 0) return 0;
    if (strpbrk(name, "/:\\'%")) return 0;
    struct stat st;
    return stat(user_path(name).c_str(), &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}

int wait_for_unlock(const char *name) {
    std::string path = lock_path(name);
    for (int poll = 0; poll < lock_polls; ++poll) {
        lock_info l = inspect_lock(path);
        if (l.state == lock_state::absent || l.state == lock_state::ours) return 0;
        if (l.state == lock_state::stale) {
            break_lock(name, path, l.pid);
            return 0;
        }
        usleep(lock_poll_ms * 1000);
    }
    return 1;
}

int lock_userfile(const char *name) {
    if (!isuser(name)) return 1;
    std::string path = lock_path(name);
    for (int attempt = 0; attempt < 5; ++attempt) {
        int err = create_lock(path);
        if (err == 0) return 0;
        if (err != EEXIST) {
            sleep(1);
            continue;
        }
        if (inspect_lock(path).state == lock_state::ours) return 0;
        if (wait_for_unlock(name)) return 1;
    }
    return 1;
}

void unlock_userfile(const char *name) {
    if (!safe_name(name)) return;
    std::string path = lock_path(name);
    root_section root;
    // Only our own lock goes: a waiter may already hold a fresh one.
    if (inspect_lock(path).state == lock_state::ours) unlink(path.c_str());
}

int load_userfile(const char *name) {
    clear_user_struct(&ug);
    kv_strncpy(ug.name, name ? name : "", sizeof ug.name);
    if (!safe_name(ug.name)) return 1;
    std::string path = user_path(ug.name);
    kv::unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) {
        kv_log(2, "error.log", "Err: Userfile for %s could not be opened.", ug.name);
        return 1;
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        kv_log(2, "error.log", "Err: Userfile for %s is bad.", ug.name);
        return 1;
    }
    if (st.st_size <= 0) return 1;
    std::string text(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < text.size()) {
        ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 1;
        got += static_cast<size_t>(n);
    }
    if (text[0] == 0) return 1;

    size_t pos = 0;
    while (pos <= text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos) eol = text.size();
        std::string line = text.substr(pos, eol - pos);
        pos = eol + 1;
        line.resize(strnlen(line.c_str(), line.size())); // an embedded NUL ends the line
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.resize(hash);
        size_t kw = line.find_first_not_of(" \t");
        if (kw == std::string::npos) continue;
        size_t kw_end = line.find_first_of(" \t", kw);
        std::string keyword = line.substr(kw, kw_end == std::string::npos ? std::string::npos : kw_end - kw);
        // Text after the keyword and one separator, blanks kept.
        auto rest = [&](size_t kwlen) { return line.size() > kw + kwlen + 1 ? line.substr(kw + kwlen + 1) : std::string(); };
        if (keyword == "TAGLINE") {
            std::string t = rest(7);
            char buf[sizeof ug.tagline];
            kv_strncpy(buf, t.c_str(), sizeof buf);
            set_field(ug.tagline, trim(buf));
        } else if (keyword == "USER") {
            std::string t = rest(4);
            char buf[sizeof ug.comment];
            kv_strncpy(buf, t.c_str(), sizeof buf);
            set_field(ug.comment, trim(buf));
        } else {
            std::vector<char *> words;
            char *save = nullptr;
            for (char *w = strtok_r(line.data(), " \t", &save); w && words.size() < 31;
                 w = strtok_r(nullptr, " \t", &save))
                words.push_back(w);
            userfile_parseval(words.data(), static_cast<int>(words.size()));
        }
    }

    if (has_type(ug.flags, FLAG_ANONYMOUS) &&
        (has_type(ug.flags, FLAG_SITEOP) || has_type(ug.flags, FLAG_GADMIN))) {
        kv_log(2, "error.log",
               "Err : tried to load userfile for \"%s\" with both anonymous and siteop or gadmin flag",
               ug.name);
        return 1;
    }
    if (field(ug.name) == field(uf.name) && !has_type(uf.flags, FLAG_ANONYMOUS)) copy_user(&uf, &ug);
    return 0;
}

int lockload_userfile(const char *name) {
    if (lock_userfile(name)) return 1;
    return load_userfile(name);
}

int update_user(user_rec *u) {
    char name[sizeof u->name];
    kv_strncpy(name, u->name, sizeof name);
    // An anonymous session never writes its own shared account back.
    if (logged_in && has_type(uf.flags, FLAG_ANONYMOUS) && field(uf.name) == std::string_view(name)) {
        unlock_userfile(name);
        return 0;
    }
    if (!safe_name(name)) return 1;
    std::string path = user_path(name);
    // The temporary name holds a ":" (never part of a user name) and ends in
    // ".lock", which every scan of the users directory passes over.
    std::string tmp = path + strprintf(":%u.lock", static_cast<unsigned>(getpid()));
    std::string text = format_userfile(u);
    int result = 1;
    {
        root_section root;
        uid_t owner = 0;
        gid_t group = 0;
        mode_t mode = 0644;
        struct stat st;
        if (stat(path.c_str(), &st) == 0) {
            if (!S_ISREG(st.st_mode)) {
                kv_log(2, "error.log", "Error: userfile %s is not a regular file", path.c_str());
                unlock_userfile(name);
                return 1;
            }
            owner = st.st_uid;
            group = st.st_gid;
            mode = st.st_mode & 07777;
            if ((mode & 0644) != 0644) {
                kv_log(2, "error.log", "Permissions on userfile %s were %o instead of 644 or better",
                       path.c_str(), static_cast<unsigned>(mode & 0777));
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
            kv_log(2, "error.log", "Unable to create userfile %s", tmp.c_str());
        } else {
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
                if (unlink(tmp.c_str()) != 0)
                    kv_log(2, "error.log", "Unable to remove temp userfile %s: %d", tmp.c_str(), errno);
                kv_log(2, "error.log", "Creation of userfile for %s failed.", path.c_str());
            } else if (rename(tmp.c_str(), path.c_str()) != 0) {
                kv_log(2, "error.log", "Couldn't update userfile for %s, rename error is %d", path.c_str(), errno);
                unlink(tmp.c_str());
            } else {
                if (!chmod_ok) kv_log(2, "error.log", "Chmod on userfile %s failed", path.c_str());
                result = 0;
                if (!pw.pw_name.empty() && pw.pw_name == name && u != &uf) copy_user(&uf, u);
            }
        }
        unlock_userfile(name);
    }
    return result;
}
