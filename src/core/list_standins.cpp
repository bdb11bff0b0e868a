// Weak stand-ins for list_deps.h. A strong definition elsewhere replaces each
// one at link time.
#include "core/list_deps.h"

#include "core/globals.h"
#include "core/reply.h"

#include <cstring>

#define WEAK __attribute__((weak))

WEAK int dataconn(const char *, int64_t, const char *, int) {
    reply(425, "Can't build data connection: data connections are not available.");
    return -1;
}

WEAK void dataconn_close(int) {}

WEAK int check_gpath(const char *) { return 1; }

WEAK const char *strip_homedir(const char *path) {
    size_t n = strlen(home);
    if (n == 1) return path;
    if (strncmp(path, home, n) == 0) path += n;
    return *path ? path : "/";
}
