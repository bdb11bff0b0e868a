// Weak stand-ins for what the login, the session end and STAT use from
// subsystems that are linked in separately (see login_deps.h). Each answers
// the way a site without the facility would: no group limit, no text shown,
// no transfer to settle, no last-online record.
#include "core/login_deps.h"

#define WEAK __attribute__((weak))

// group membership

// text renderer
WEAK int show_text(int, const char *, ...) { return 0; }
WEAK void init_cookie() {}

// transfers
WEAK void testfile(int) {}
WEAK void substract_creds() {}
WEAK void get_free_space(const char *) {}


// site services
WEAK void add_lastonline() {}
