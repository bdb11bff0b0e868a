// Weak stand-ins for what the transfer code uses from other parts of the
// daemon. A strong definition anywhere in the program replaces each one at
// link time; until then each answers the way a site without that facility
// would (no private paths).
#include "core/xfer_deps.h"

#define WEAK __attribute__((weak))

WEAK int check_gpath(const char *) { return 1; }
