// Weak stand-ins for what the transfer code uses from other parts of the
// daemon. A strong definition anywhere in the program replaces each one at
// link time; until then each answers the way a site without that facility
// would (no private paths, no messages, no templates).
#include "core/xfer_deps.h"

#include <cstdio>

#define WEAK __attribute__((weak))

WEAK int check_gpath(const char *) { return 1; }
WEAK int msg_waiting(int) { return 0; }

WEAK const char *getacookie(const char *, template_line **) { return nullptr; }
WEAK void cookiefmt(int, const char *input, char *output, struct stat *) { snprintf(output, 1024, "%s", input); }
