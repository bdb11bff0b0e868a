/*
 * The signal functions here do nothing and return 0. root_section sets the effective uid to root
 * for its lifetime and restores the saved uid in its destructor, ending the session if restoring
 * fails.
 */
#include "core/signals.h"

#include "core/globals.h"
#include "core/session.h"

#include <unistd.h>

int delaying;
int connection_lost;

int delay_signaling(const char *, int, const char *) { return 0; }
int enable_signaling(const char *, int, const char *, uid_t) { return 0; }
void install_signal_handlers() {}

root_section::root_section(const char *file, int line, const char *func)
    : saved_euid_(geteuid()), file_(file), line_(line), func_(func) {
    delay_signaling(file_, line_, func_);
    if (seteuid(0) != 0 && geteuid() != 0) {
        // Not running as root (unit tests): work on with the ids we have.
    }
}

root_section::~root_section() {
    if (geteuid() != saved_euid_ && seteuid(saved_euid_) != 0) dologout(0);
    enable_signaling(file_, line_, func_, saved_euid_);
}
