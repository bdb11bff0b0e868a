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
