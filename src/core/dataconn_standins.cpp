// Weak stand-ins for what the transfer code uses from other parts of the
// daemon. A strong definition anywhere in the program replaces each one at
// link time; until then each answers the way a site without that facility
// would (no TLS, no rights lines, no online table ...).
#include "accounts/userrec.h"
#include "core/globals.h"
#include "core/util.h"
#include "core/xfer_deps.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#define WEAK __attribute__((weak))


WEAK int bncused;


WEAK char *kv_real_path(const char *path, char *out, int) {
    std::string p = *path == '/' ? std::string(home) + path : std::string(currentdir) + "/" + path;
    kv_strncpy(out, p.c_str(), KV_PATH_MAX);
    return out;
}
WEAK int check_home(const char *path) { return !strncmp(path, home, strlen(home)); }
WEAK int check_gpath(const char *) { return 1; }
WEAK int msg_waiting(int) { return 0; }

WEAK const char *getacookie(const char *, template_line **) { return nullptr; }
WEAK void cookiefmt(int, const char *input, char *output, struct stat *) {
    snprintf(output, 1024, "%s", input);
}

WEAK int PID = -1;
namespace {
struct standin_slot {
    uint64_t bytes_xfer, bytes_txfer;
    struct timeval tstart, txfer;
    char currentdir[256];
} slot;
} // namespace
WEAK double calc_time(int) { return 0; }
WEAK void check_rate(const char *, uint64_t, int) {}
WEAK int get_global_rate(const char *, int) { return 0; }
WEAK void slot_zero_bytes() { slot.bytes_xfer = slot.bytes_txfer = 0; }
WEAK void slot_add_bytes(uint64_t delta, uint64_t total) {
    slot.bytes_txfer += delta;
    slot.bytes_xfer = total;
}
WEAK void slot_set_tstart(const struct timeval& tv) { slot.tstart = tv; }
WEAK struct timeval slot_tstart() { return slot.tstart; }
WEAK void slot_set_txfer(const struct timeval& tv) { slot.txfer = tv; }
WEAK void slot_show_path(const char *path, char *saved, size_t saved_size) {
    snprintf(saved, saved_size, "%s", slot.currentdir);
    snprintf(slot.currentdir, sizeof slot.currentdir, "%s", path);
}
WEAK void slot_restore_dir(const char *saved) { snprintf(slot.currentdir, sizeof slot.currentdir, "%s", saved); }
WEAK const char *slot_currentdir() { return slot.currentdir[0] ? slot.currentdir : currentdir; }
