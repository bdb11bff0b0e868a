// Weak stand-ins for what the text renderer and the cookies need from parts
// of the daemon that are built elsewhere. A strong definition replaces each
// at link time; until then each answers as a site without that facility:
// no messages, nothing transferred or measured.
#include "accounts/grouprec.h"
#include "core/message_deps.h"

#define WEAK __attribute__((weak))

WEAK int ul_this_call, dl_this_call;
WEAK uint64_t ulbytes_this_call, dlbytes_this_call;
WEAK float free_space;

WEAK int msg_waiting(int) { return 0; }
