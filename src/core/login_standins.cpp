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
#if !__has_include("core/xferlog.h")
uint64_t filecrc;
#endif
WEAK void testfile(int) {}
WEAK void substract_creds() {}
WEAK void get_free_space(const char *) {}

// data connections
#if !__has_include("core/dataconn.h")
int usedefault = 1;
struct sockaddr_in data_dest;
int use_data6;
#endif

// site services
WEAK void add_lastonline() {}
