#include "core/session.h"

#include "core/reply.h"

#include <unistd.h>

void dologout(int status) {
    static int leaving;
    if (leaving) _exit(status);
    leaving = 1;
    reply_flush();
    _exit(status);
}
