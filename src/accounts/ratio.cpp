// The ratio an upload is paid at, which a deletion of the file takes back at
// again: one rule for both.
#include "accounts/ratio.h"

#include "accounts/rights.h"
#include "accounts/userrec.h"
#include "process/config.h"
#include "process/wildcard.h"

#include <cstdlib>

// The ratio the upload was paid at, and the section whose ratio decides
// whether it was paid at all.
int paid_ratio(const user_rec& u, int s, const char *path, int *decider) {
    int ratio = u.sections[s].ratio;
    *decider = s;
    if (ratio == -1) {
        ratio = u.sections[0].ratio;
        *decider = 0;
    }
    if (const acl_entry *e = creditcheck_for(u, path)) ratio = atoi(e->arg[1]);
    return ratio;
}

const acl_entry *creditcheck_for(const user_rec& u, const char *path) {
    acl_entry *cur = nullptr;
    while (acl_entry *e = getaclentry("creditcheck", &cur)) {
        if (!e->arg[1]) break;
        if (e->arg[2] && !access_allowed_for(u, "creditcheck", 2, e)) continue;
        if (compare(e->arg[0], path, 1)) return e;
    }
    return nullptr;
}
