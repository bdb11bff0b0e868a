// Weak stand-ins for the functions of online_ext.h, answering the way a site
// without that facility would. Real definitions elsewhere replace them.
#include "core/online_ext.h"

#include "core/globals.h"
#include "core/online.h"

#include <cstdio>
#include <cstring>

#define WEAK __attribute__((weak))

WEAK int has_access(const char *, int, int, acl_entry *) { return 0; }
WEAK int rights_check(const char *, const char *, int) { return 0; }
WEAK int has_type(const char *, int) { return 0; }
WEAK int isuser(const char *) { return 0; }
WEAK int load_userfile(const char *) { return 1; }
WEAK time_t weekstart() { return time(nullptr) + zonecorr; }

WEAK char *getgroup(int gid) {
    static char buf[16];
    snprintf(buf, sizeof buf, "%-8u", static_cast<unsigned>(gid));
    return buf;
}

// Transfer timing, owned by the transfer records.
WEAK double deltax;
WEAK int deltay;

WEAK char *hms_format(time_t t) {
    static char dhmbuf[64];
    long age = static_cast<long>(time(nullptr) + zonecorr - t);
    long d = age / 86400, h = age % 86400 / 3600, m = age % 3600 / 60, s = age % 60;
    if (d > 0) snprintf(dhmbuf, sizeof dhmbuf, "%2ldd %2ldh", d, h);
    else if (h > 0) snprintf(dhmbuf, sizeof dhmbuf, "%2ldh %2ldm", h, m);
    else snprintf(dhmbuf, sizeof dhmbuf, "%2ldm %2lds", m, s);
    return dhmbuf;
}

// An empty cache: every slot free with no record offset; the size word says
// the dirlog was never examined, so the first use cleans the cache again.
WEAK void init_dirlog_cache() {
    if (!shm_dirlog_cache) return;
    constexpr size_t slot_size = 4104, slots = 512;
    char *base = static_cast<char *>(shm_dirlog_cache);
    for (size_t i = 0; i < slots; ++i) {
        char *slot = base + i * slot_size;
        slot[0] = 0;
        int32_t none = -1, free_state = 0;
        memcpy(slot + 4096, &none, sizeof none);
        memcpy(slot + 4100, &free_state, sizeof free_state);
    }
    *last_dirlog_filesize = 0xFFFFFFFFu;
}
