// Weak stand-ins for the entry points of handlers.h. A strong definition in
// the subsystem that owns the work replaces each of them at link time.
// A command handler that is not linked in sends nothing and leaves its name
// in `missing_handler`; the grammar then answers the refusal (502 with the
// command word). The renderer calls some of them too and needs their silence.
// Library helpers answer as a site without the facility would.
#include "core/handlers.h"

#include "accounts/userrec.h"
#include "core/config.h"
#include "core/globals.h"
#include "core/reply.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#define WEAK __attribute__((weak))

const char *missing_handler;
const char *handler_word = "";

#define REFUSE() (missing_handler = __func__)

WEAK int usedefault = 1;
WEAK struct sockaddr_in data_dest;
WEAK struct sockaddr_in6 data_dest6;
WEAK int use_data6;
WEAK int epsv_all;
WEAK int sscn_on;
WEAK int connection_timeout;
WEAK int connection_adduser;
WEAK int connection_nuked;
WEAK int emulator;
WEAK int icandositestat;

// Renderer: texts go through show_message.
WEAK int show_text(int code, const char *fmt, ...) {
    char name[8192];
    va_list ap; va_start(ap, fmt); vsnprintf(name, sizeof name, fmt, ap); va_end(ap);
    std::string path = std::string(datapath) + "/text/" + name;
    return show_message(code, path.c_str());
}

WEAK void show_help(int code, const char *fmt, ...) {
    char name[8192];
    va_list ap; va_start(ap, fmt); vsnprintf(name, sizeof name, fmt, ap); va_end(ap);
    std::string path = std::string(datapath) + "/help/" + name;
    show_message(code, path.c_str());
}

// Account helpers without an account subsystem.

// Command handlers owned by other subsystems. Listings return the number of
// lines they showed: none.
WEAK void user(const char *) { REFUSE(); }
WEAK void pass(const char *) { REFUSE(); }
WEAK void statcmd() { REFUSE(); }
WEAK int passive(int, int, int) { REFUSE(); return 1; }
WEAK int retrieve(const char *) { REFUSE(); return 1; }
WEAK void show_stats(int) { REFUSE(); }
WEAK int show_log(int, const char *, const char *) { REFUSE(); return 1; }
WEAK void show_userfile(int, const char *) { REFUSE(); }
