// Weak stand-ins for entry points whose real definitions live elsewhere.
// A strong definition anywhere in the program replaces the stand-in at link
// time; each stand-in answers the way a site without that facility would.
#include "core/ctrlio.h"
#include "core/reply.h"
#include "core/session.h"
#include "accounts/userrec.h"
#include "core/rights.h"

#include <cstring>
#include <string>
#include <strings.h>

#define WEAK __attribute__((weak))

WEAK void testfile(int) {}
WEAK int pdata = -1;
WEAK int testing_file;

