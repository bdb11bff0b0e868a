// The link(2) lock and the backup rewrite of the site's passwd and group files.
#include "accounts/sitefile.h"

#include "process/signals.h"
#include "process/sys/unique_fd.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

pid_t read_pid(const std::string &path, bool &readable) {
    kv::unique_fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    readable = fd.ok();
    if (!fd.ok()) return 0;
    char buf[33];
    ssize_t n = ::read(fd.get(), buf, 32);
    buf[n > 0 ? n : 0] = 0;
    return static_cast<pid_t>(atol(buf));
}

bool write_all(int fd, const std::string &s) {
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = ::write(fd, s.data() + done, s.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// A fresh file created exclusively, with owner and mode set before use: the
// mode of the file it replaces (a passwd kept 0600 stays so), without write
// bits for group and others.
kv::unique_fd create_fresh(const std::string &path, const struct stat &like) {
    unlink(path.c_str());
    kv::unique_fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.ok()) return fd;
    if (fchown(fd.get(), like.st_uid, like.st_gid) != 0 || fchmod(fd.get(), like.st_mode & 07755) != 0) {
        unlink(path.c_str());
        fd.reset();
    }
    return fd;
}

} // namespace

int split_fields(std::string_view line, std::string *f, int n) {
    int seps = 0;
    for (char c : line) {
        if (c == ':') {
            if (++seps >= n) break;
            continue;
        }
        f[seps] += c;
    }
    return seps;
}

int link_lock(const std::string &path) {
    pid_t me = getpid();
    std::string own = path + "." + std::to_string(me);
    std::string lock = path + ".lock";
    unlink(own.c_str()); // left by an earlier process with our pid
    {
        kv::unique_fd fd(::open(own.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd.ok()) return 0;
        std::string pid = std::to_string(me);
        if (!write_all(fd.get(), std::string(pid.c_str(), pid.size() + 1))) {
            int err = errno;
            unlink(own.c_str());
            errno = err;
            return 0;
        }
    }
    auto fail = [&](int err) {
        unlink(own.c_str());
        errno = err;
        return 0;
    };
    if (link(own.c_str(), lock.c_str()) != 0) {
        bool readable = false;
        pid_t holder = read_pid(lock, readable);
        if (!readable || holder <= 0) return fail(EINVAL);
        if (kill(holder, 0) == 0 || errno != ESRCH) return fail(EEXIST);
        // The holder is gone. Move its lock aside first, so that of several
        // lockers only one breaks it; a fresh lock moved by mistake goes back.
        std::string aside = lock + "." + std::to_string(me) + "-stale";
        if (rename(lock.c_str(), aside.c_str()) != 0) return fail(EEXIST);
        bool aside_readable = false;
        pid_t moved = read_pid(aside, aside_readable);
        if (moved != holder) {
            if (link(aside.c_str(), lock.c_str()) != 0) { /* yet another lock is in place */ }
            unlink(aside.c_str());
            return fail(EEXIST);
        }
        unlink(aside.c_str());
        if (link(own.c_str(), lock.c_str()) != 0) return fail(EEXIST);
    }
    struct stat st;
    if (stat(own.c_str(), &st) != 0 || st.st_nlink != 2) return fail(EEXIST);
    unlink(own.c_str());
    return 1;
}

int link_unlock(const std::string &path) {
    std::string lock = path + ".lock";
    // Only a lock that names us is ours to remove.
    bool readable = false;
    if (read_pid(lock, readable) != getpid()) return 0;
    return unlink(lock.c_str()) == 0 ? 1 : 0;
}

int rewrite_with_backup(const std::string &path, FILE *current, const std::string &text) {
    std::string backup = path + "-";
    std::string fresh = path + "+";
    root_section root;
    struct stat st;
    if (!current || fstat(fileno(current), &st) != 0) return 0;
    // The backup first: a copy of the file as it is now.
    kv::unique_fd b = create_fresh(backup, st);
    bool backed = b.ok() && fseek(current, 0, SEEK_SET) == 0;
    char buf[8192];
    size_t n;
    while (backed && (n = fread(buf, 1, sizeof buf, current)) > 0) backed = write_all(b.get(), std::string(buf, n));
    backed = backed && !ferror(current) && fsync(b.get()) == 0 && ::close(b.release()) == 0;
    kv::unique_fd f = backed ? create_fresh(fresh, st) : kv::unique_fd();
    if (!f.ok()) return 0;
    bool ok = write_all(f.get(), text) && fsync(f.get()) == 0 && ::close(f.release()) == 0 &&
              rename(fresh.c_str(), path.c_str()) == 0;
    if (!ok) unlink(fresh.c_str());
    return ok ? 1 : 0;
}
