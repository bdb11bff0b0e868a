/*
 * Clears the online slot and exits the process. A nested second call exits at once.
 */
#include "core/session.h"

#include "core/online.h"
#include "core/reply.h"

#include <unistd.h>

void dologout(int status) {
    static int leaving;
    if (leaving) _exit(status);
    leaving = 1;
    clear_pid();
    reply_flush();
    _exit(status);
}
