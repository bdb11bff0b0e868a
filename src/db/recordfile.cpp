// Repair of a record file whose last record was torn.
#include "db/recordfile.h"

#include "process/log.h"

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
