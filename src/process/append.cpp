// The one writer of lines and records appended to the site's files.
#include "process/append.h"

#include "process/bounded_wait.h"
#include "process/hooks.h"
#include "process/lockfile.h"
#include "process/log.h"
#include "process/util.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool same_time(const struct timespec &a, const struct timespec &b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether the file changed between two looks at it.
bool changed(const struct stat &was, const struct stat &now) {
    return was.st_size != now.st_size || !same_time(was.st_mtim, now.st_mtim) ||
           !same_time(was.st_ctim, now.st_ctim);
}

// Bytes past the last whole line or record of a file of `size` bytes.
size_t stray_bytes(int fd, off_t size, size_t unit) {
    if (size <= 0) return 0;
    if (unit) return static_cast<size_t>(size) % unit;
    char last = '\n';
    // A file opened without read access cannot show its tail: taken as whole.
    return pread(fd, &last, 1, size - 1) == 1 && last != '\n' ? 1 : 0;
}

// Waits for a torn tail to be finished or abandoned and mends an abandoned
// one. A torn text file is closed by a line feed written before the line
// (*close_line). False, with errno set, when the tail could not be examined or
// cut, or kept changing for as long as we wait.
//
// How long the tail sat unchanged is measured here, on the monotonic clock,
// from the first look: the file's modification time against the wall clock
// would take a tail for new after the clock stepped back (and every append
// would wait and be lost) or for abandoned after it stepped forward. A tail
// left long ago thus costs the one append that mends it kTornSettleMs.
bool settle_tail(int fd, size_t unit, const char *what, bool *close_line) {
    long long deadline = monotonic_ms() + kTornWaitMs;
    struct stat seen {};
    long long seen_at = -1;
    for (;;) {
        struct stat st;
        if (fstat(fd, &st) != 0) return false;
        size_t stray = stray_bytes(fd, st.st_size, unit);
        if (!stray) return true;
        long long now = monotonic_ms();
        if (seen_at < 0 || changed(seen, st)) {
            seen = st;
            seen_at = now;
        }
        long long age = now - seen_at;
        if (age >= kTornSettleMs) {
            size_t size = static_cast<size_t>(st.st_size);
            if (!unit) {
                *close_line = true;
                if (what) error_log("%s ended in a torn line: the next line starts on a line of its own", what);
                return true;
            }
            if (ftruncate(fd, static_cast<off_t>(size - stray)) != 0) return false;
            if (what)
                error_log("%s ended in a torn record: cut %zu stray bytes off after its %zu whole records", what,
                          stray, size / unit);
            return true;
        }
        long long left = deadline - now;
        if (left <= 0) {
            if (what) error_log("%s ends in a part %s that kept changing: nothing appended", what, unit ? "record" : "line");
            errno = EBUSY;
            return false;
        }
        // Only time, bounded: a settlement's record is appended whole.
        bounded_pause(wait_deadline::in_ms(static_cast<long>(std::min<long long>(kTornSettleMs - age, left))),
                      end_policy::settle);
    }
}

// error.log line for data that append_whole could not store.
void log_lost(const char *what, std::string_view data, size_t unit, ssize_t w, int err, bool cut, off_t kept) {
    if (!what) return;
    if (unit) {
        if (w > 0 && !cut)
            error_log("%s: a record was written short (%zd of %zu bytes) and could not be cut off", what, w, unit);
        else if (w > 0)
            error_log("%s: a record was written short (%zd of %zu bytes: %s): cut back to its %zu whole records",
                      what, w, unit, strerror(err), static_cast<size_t>(kept) / unit);
        else
            error_log("%s: could not append a record: %s", what, strerror(err));
        return;
    }
    std::string how = w > 0 ? strprintf("written short, %zd of %zu bytes (%s), %s", w, data.size(), strerror(err),
                                        cut ? "and cut back off" : "and left as a line of its own")
                            : strprintf("not written (%s)", strerror(err));
    if (!data.empty() && data.back() == '\n') data.remove_suffix(1);
    if (!data.empty() && data.front() == '\n') data.remove_prefix(1);
    error_log("%s: a line was lost, %s: %.*s", what, how.c_str(), static_cast<int>(data.size()), data.data());
}

} // namespace

kv::unique_fd open_kept_file(const std::string &path, int flags, mode_t mode, const char *what) {
    kv::unique_fd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd.ok() && errno == ELOOP && what) {
        error_log("%s: not opened for writing, %s is a symbolic link", what, path.c_str());
        errno = ELOOP;
    }
    return fd;
}

kv::unique_fd open_for_append(const std::string &path, mode_t mode, const char *what) {
    // O_NONBLOCK: a FIFO put in the file's place must not hold the writer.
    constexpr int flags = O_CREAT | O_APPEND | O_NOCTTY | O_NONBLOCK;
    kv::unique_fd fd = open_kept_file(path, O_RDWR | flags, mode, what);
    if (!fd.ok() && errno == EACCES) fd = open_kept_file(path, O_WRONLY | flags, mode, what);
    if (!fd.ok()) return fd;
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        if (what) error_log("%s: not opened for writing, %s is not a regular file", what, path.c_str());
        fd.reset();
        errno = EINVAL;
        return fd;
    }
    mode_t kept = st.st_mode & 07777 & ~(0777 & ~mode);
    if (kept != (st.st_mode & 07777) && fchmod(fd.get(), kept) == 0 && what)
        error_log("%s was open to more than its mode %04o allows (mode %04o): now %04o", what,
                  static_cast<unsigned>(mode), static_cast<unsigned>(st.st_mode & 07777), static_cast<unsigned>(kept));
    int fl = fcntl(fd.get(), F_GETFL);
    if (fl >= 0) (void)fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

off_t append_whole(int fd, std::string_view data, size_t unit, const char *what) {
    bool close_line = false;
    if (!settle_tail(fd, unit, what, &close_line)) {
        int e = errno;
        if (e != EBUSY) log_lost(what, data, unit, -1, e, false, 0);
        errno = e;
        return -1;
    }
    std::string joined;
    std::string_view out = data;
    if (close_line) {
        joined.reserve(data.size() + 1);
        joined += '\n';
        joined += data;
        out = joined;
    }
    ssize_t w;
    do w = ::write(fd, out.data(), out.size());
    while (w < 0 && errno == EINTR);
    int err = w < 0 ? errno : ENOSPC;
    off_t end = w > 0 ? lseek(fd, 0, SEEK_CUR) : -1;
    if (w == static_cast<ssize_t>(out.size()) && end >= w) return end - static_cast<off_t>(data.size());
    bool cut = false;
    if (w > 0) {
        // Cut back only while ours is still the last write: what another
        // writer appended after it already starts whole.
        struct stat st;
        cut = end >= w && fstat(fd, &st) == 0 && st.st_size == end && ftruncate(fd, end - w) == 0;
    }
    log_lost(what, out, unit, w, err, cut, end - w);
    errno = w > 0 && !cut ? EIO : err;
    return -1;
}

bool append_to_file(const std::string &path, std::string_view data, size_t unit, mode_t mode, const char *what) {
    lock_hold held; // no reply goes out while the file is locked (outlives fd)
    kv::unique_fd fd = open_for_append(path, mode, what);
    if (!fd.ok()) return false;
    // Our writers take turns on a lock file of this path (where nobody but
    // root can hold it), each for one append: the look at the tail and the
    // write go together. The file itself stays unlocked, so whatever
    // another process holds on it never delays a line. Without the lock
    // (none to be had yet before the set-up, or a root program keeps it) the
    // line still goes out whole in its one write.
    std::optional<file_lock> turn;
    if (lock_dir_open()) {
        turn.emplace("append." + lock_key_for_path(path), 2 * kTornWaitMs);
        if (!turn->held() && what)
            error_log("%s: the append lock stayed busy: appended without it", what);
    }
    return append_whole(fd.get(), data, unit, what) >= 0;
}
