// Weak stand-ins for what the file commands use from parts of the daemon
// that are linked in separately (see filecmds_deps.h). Each answers the way
// a site without the facility would: no messages, no totals, no new
// directories to jump to, and no moves across file systems.
#include "core/filecmds.h"
#include "core/filecmds_deps.h"

#include "core/handlers.h"
#include "core/reply.h"

#include <cerrno>
#include <string>

#define WEAK __attribute__((weak))

WEAK int msg_waiting() { return 0; }

WEAK int show_file(int code, const char *path) { return show_message(code, path); }
WEAK void show_bytes(int, int) {}

// An empty list of new directories: the first number is already too far.
WEAK int cwdx(const char *, const char *) {
    stringreply(550, 258, 0);
    return 1;
}

WEAK char *strip_homedir(const char *path) {
    static std::string shown;
    shown = home_relative(path);
    return shown.data();
}

WEAK float free_space;

WEAK int kvrename(const char *, const char *) {
    errno = EXDEV;
    perror_reply(550, "rename");
    return 0;
}
