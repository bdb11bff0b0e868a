// Weak stand-ins for what the file commands use from parts of the daemon
// that are linked in separately (see filecmds_deps.h). Each answers the way
// a site without the facility would: no messages, no totals and no moves
// across file systems.
#include "core/filecmds.h"
#include "core/filecmds_deps.h"

#include "core/handlers.h"
#include "core/reply.h"

#include <cerrno>
#include <string>

#define WEAK __attribute__((weak))


WEAK int show_file(int code, const char *path) { return show_message(code, path); }

WEAK float free_space;

WEAK int kvrename(const char *, const char *) {
    errno = EXDEV;
    perror_reply(550, "rename");
    return 0;
}
