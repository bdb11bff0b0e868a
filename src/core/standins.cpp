// Weak stand-ins for entry points whose real definitions live elsewhere.
// A strong definition anywhere in the program replaces the stand-in at link
// time; each stand-in answers the way a site without that facility would.
#include "core/reply.h"

#define WEAK __attribute__((weak))

WEAK int tls_init() { return 0; }
WEAK void tls_set_config() {}
WEAK int tls_accept_ctrl() { return -1; }
WEAK int seed_PRNG() { return 0; }
WEAK int validip(const char *, const char *, const char *) { return 1; }
WEAK void init_shm() {}
WEAK void ident_client() {}
WEAK void getpasvname() {}
WEAK int yyparse() {
    reply(502, "Command not implemented.");
    return 0;
}

#include "accounts/userrec.h"
WEAK user_rec uf;
WEAK user_rec ug;
