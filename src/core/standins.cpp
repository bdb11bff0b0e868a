// Weak stand-ins for entry points whose real definitions live elsewhere.
// A strong definition anywhere in the program replaces the stand-in at link
// time; each stand-in answers the way a site without that facility would.
#include "core/ctrlio.h"
#include "core/reply.h"
#include "core/session.h"
#include "accounts/userrec.h"
#include "core/rights.h"

#include <cstring>
#include <string>
#include <strings.h>

#define WEAK __attribute__((weak))

WEAK void getpasvname() {}
WEAK void testfile(int) {}
WEAK int pdata = -1;
WEAK int testing_file;

// Group administrators: until group records exist, a gadmin acts on users
// who share one of its marked groups (the plain test; no group file lock).
WEAK int is_gadmin_of(user_rec *admin, user_rec *target, int mode) {
    if (!has_type(admin->flags, FLAG_GADMIN)) return mode == 2 ? 3 : -1;
    for (int a = 0; a < MAX_GROUPS && admin->groups[a][0]; ++a) {
        if (admin->gadmin[a] != 1) continue;
        for (int t = 0; t < MAX_GROUPS && target->groups[t][0]; ++t)
            if (!strncmp(admin->groups[a], target->groups[t], sizeof admin->groups[a]))
                return mode == 0 ? 1 : 2;
    }
    return 0;
}
