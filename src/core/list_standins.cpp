// Weak stand-ins for the data connections of list_deps.h. The strong
// definitions replace them at link time.
#include "core/list_deps.h"

#include "core/reply.h"

#define WEAK __attribute__((weak))

WEAK int dataconn(const char *, int64_t, const char *, int) {
    reply(425, "Can't build data connection: data connections are not available.");
    return -1;
}

WEAK void dataconn_close(int) {}
