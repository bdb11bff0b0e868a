// Appending to the record files, and repair of a file whose last record
// was torn.
#include "db/recordfile.h"

#include "process/log.h"

#include <cstring>
#include <ctime>
#include <sys/file.h>

namespace {

// Longer than any single write of a record takes, even on a loaded
// machine; a tail that sat this long unchanged is nobody's write in flight.
constexpr long kSettleNs = 100 * 1000 * 1000;
// How long a writer holding its lock waits at most for a tail to settle.
constexpr int kSettleLooks = 10;

long ns_since(const struct timespec& then) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return (now.tv_sec - then.tv_sec) * 1000000000L + (now.tv_nsec - then.tv_nsec);
}

void pause_settle() {
    struct timespec d{0, kSettleNs};
    while (nanosleep(&d, &d) != 0 && errno == EINTR) {
    }
}

} // namespace

bool cut_torn_tail(int fd, size_t record_size, const char *what) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    for (int look = 0; look < kSettleLooks; ++look) {
        if (static_cast<size_t>(st.st_size) % record_size == 0) return true;
        off_t seen = st.st_size;
        bool old = ns_since(st.st_mtim) >= kSettleNs;
        if (old) {
            // Seen unchanged across the whole pause before it is cut.
            pause_settle();
            if (fstat(fd, &st) != 0) return false;
            if (st.st_size != seen || ns_since(st.st_mtim) < kSettleNs) continue;
            size_t size = static_cast<size_t>(seen), stray = size % record_size;
            if (ftruncate(fd, static_cast<off_t>(size - stray)) != 0) return false;
            error_log("%s ended in a torn record: cut %zu stray bytes off after its %zu whole records",
                   what, stray, size / record_size);
            return true;
        }
        pause_settle();
        if (fstat(fd, &st) != 0) return false;
    }
    error_log("%s ends in a part record that kept changing: nothing appended", what);
    return false;
}

off_t append_record(int fd, const void *rec, size_t size, ssize_t *written) {
    ssize_t w;
    do w = write(fd, rec, size);
    while (w < 0 && errno == EINTR);
    if (written) *written = w;
    off_t end = w > 0 ? lseek(fd, 0, SEEK_CUR) : -1;
    if (w > 0 && w != static_cast<ssize_t>(size)) {
        // Cut short (a full disk): the part goes again while the file still
        // ends with it, so no reader or later append sees a torn record.
        // EIO: the part stays (cut or not, the caller says so).
        struct stat st;
        bool cut = end >= w && fstat(fd, &st) == 0 && st.st_size == end && ftruncate(fd, end - w) == 0;
        errno = cut ? ENOSPC : EIO;
    }
    if (w != static_cast<ssize_t>(size)) return -1;
    return end >= static_cast<off_t>(size) ? end - static_cast<off_t>(size) : -1;
}

bool append_whole_record(int fd, const void *record, size_t record_size, const char *what) {
    struct stat st;
    ssize_t n = -1;
    if (fstat(fd, &st) == 0 && append_record(fd, record, record_size, &n) >= 0) return true;
    int e = errno;
    if (n > 0 && e == EIO)
        error_log("%s: a record was written short (%zd of %zu bytes) and could not be cut off", what, n, record_size);
    else if (n > 0)
        error_log("%s: a record was written short (%zd of %zu bytes: %s): cut back to its %zu whole records",
               what, n, record_size, strerror(ENOSPC), static_cast<size_t>(st.st_size) / record_size);
    else
        error_log("%s: could not append a record: %s", what, strerror(e));
    errno = n > 0 ? ENOSPC : e;
    return false;
}

bool append_record_file(const std::string& path, const void *record, size_t record_size, const char *what) {
    kv::unique_fd fd(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!fd.ok()) return false;
    // Held only for one append; the lock goes with the descriptor.
    while (flock(fd.get(), LOCK_EX) != 0 && errno == EINTR) {}
    if (!cut_torn_tail(fd.get(), record_size, what)) {
        int e = errno;
        error_log("%s: could not append a record: %s", what, strerror(e));
        errno = e;
        return false;
    }
    return append_whole_record(fd.get(), record, record_size, what);
}
