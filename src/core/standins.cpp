// Weak stand-ins for entry points whose real definitions live elsewhere.
// A strong definition anywhere in the program replaces the stand-in at link
// time; each stand-in answers the way a site without that facility would.
#include "core/ctrlio.h"
#include "core/reply.h"
#include "core/session.h"
#include "accounts/userrec.h"

#include <string>
#include <strings.h>

#define WEAK __attribute__((weak))

WEAK int tls_init() { return 0; }
WEAK void tls_set_config() {}
WEAK int tls_accept_ctrl() { return -1; }
WEAK int seed_PRNG() { return 0; }
WEAK int validip(const char *, const char *, const char *) { return 1; }
WEAK void init_shm() {}
WEAK void ident_client() {}
WEAK void getpasvname() {}
WEAK void init_user(user_rec *) {}
WEAK char newusername[25];
WEAK char defhomedir[255];

// Until the command reader exists: answer every line, end on QUIT or EOF.
WEAK int yyparse() {
    std::string line;
    for (;;) {
        int c = ctrl_getc();
        if (c < 0) dologout(255);
        if (c == '\n') break;
        if (c != '\r') line += static_cast<char>(c);
    }
    if (line.size() >= 4 && strncasecmp(line.c_str(), "QUIT", 4) == 0) {
        reply(221, "Goodbye.");
        dologout(0);
    }
    reply(502, "Command not implemented.");
    return 0;
}

WEAK user_rec uf;
WEAK user_rec ug;
