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
