// Repair of a record file whose last record was torn.
#include "db/recordfile.h"

#include "process/log.h"

#include <cstring>
#include <sys/file.h>

bool cut_torn_tail(int fd, size_t record_size, const char *what) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    size_t size = static_cast<size_t>(st.st_size);
    size_t stray = size % record_size;
    if (stray == 0) return true;
    if (ftruncate(fd, static_cast<off_t>(size - stray)) != 0) return false;
    kv_log(2, "error.log", "%s ended in a torn record: cut %zu stray bytes off after its %zu whole records", what,
           stray, size / record_size);
    return true;
}

bool append_record(const std::string& path, const void *record, size_t record_size, const char *what) {
    kv::unique_fd fd(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!fd.ok()) return false;
    // Held only for one append; the lock goes with the descriptor.
    while (flock(fd.get(), LOCK_EX) != 0 && errno == EINTR) {}
    struct stat st;
    if (!cut_torn_tail(fd.get(), record_size, what) || fstat(fd.get(), &st) != 0) {
        int e = errno;
        kv_log(2, "error.log", "%s: could not append a record: %s", what, strerror(e));
        errno = e;
        return false;
    }
    ssize_t n;
    do {
        n = write(fd.get(), record, record_size);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(record_size)) return true;
    int e = n < 0 ? errno : ENOSPC;
    if (n > 0 && ftruncate(fd.get(), st.st_size) != 0)
        kv_log(2, "error.log", "%s: a record was written short (%zd of %zu bytes: %s) and could not be cut off: %s",
               what, n, record_size, strerror(e), strerror(errno));
    else if (n > 0)
        kv_log(2, "error.log", "%s: a record was written short (%zd of %zu bytes: %s): cut back to its %zu whole records",
               what, n, record_size, strerror(e), static_cast<size_t>(st.st_size) / record_size);
    else
        kv_log(2, "error.log", "%s: could not append a record: %s", what, strerror(e));
    errno = e;
    return false;
}
