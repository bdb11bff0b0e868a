// Privileged sections and the signal handlers.
//
// A handler never ends the session: it records the request, and the session
// ends at its next safe point (see end_requested). Every root stretch holds
// back the program's signals, so not even that happens halfway through a
// change of ids; a crash ends the process at once without the logout steps.
#include "process/signals.h"

#include "process/config.h"
#include "process/globals.h"
#include "process/hooks.h"
#include "process/log.h"
#include "process/popen.h"

#include <syslog.h>
#include <unistd.h>

int delaying;
int connection_lost;
int connection_timeout;
int logging_out;
sigset_t block_sigmask;
static sigset_t saved_sigmask;

static constexpr int kHandledSignals[] = {
    SIGTERM, SIGINT, SIGQUIT, SIGILL, SIGTRAP, SIGABRT, SIGFPE, SIGBUS, SIGSEGV, SIGSYS, SIGALRM,
    SIGTSTP, SIGTTIN, SIGTTOU, SIGIO, SIGXCPU, SIGXFSZ, SIGWINCH, SIGVTALRM, SIGPROF, SIGUSR1, SIGUSR2};

int delay_signaling(const char *, int, const char *) {
    if (userid == 0) return 0;
    if (geteuid() != 0) {
        if (delaying) {
            error_log("called delay_signaling again without calling enable_signaling");
            print_trace();
            return 0;
        }
        delaying = 1;
        if (sigprocmask(SIG_BLOCK, &block_sigmask, &saved_sigmask) < 0) {
            syslog(LOG_ERR, "sigprocmask: %m");
            return -1;
        }
        return 0;
    }
    if (!delaying) {
        delaying = 1;
        error_log("delay_signaling was called with euid=0, but delaying wasnt turned on !!!");
        my_assert_fail("0", "sigfix", __LINE__, "delay_signaling");
    }
    return 0;
}

int enable_signaling(const char *, int, const char *, uid_t) {
    if (userid == 0) return 0;
    if (geteuid() != 0) {
        if (!delaying) {
            error_log("called enable_signaling again without calling delay_signaling");
            print_trace();
            return 0;
        }
        delaying = 0;
        if (sigprocmask(SIG_SETMASK, &saved_sigmask, nullptr) < 0) {
            syslog(LOG_ERR, "sigprocmask: %m");
            return -1;
        }
        return 0;
    }
    if (!delaying) {
        delaying = 1;
        error_log("enable_signaling was called with euid=0, but delaying wasnt turned on !!!");
        my_assert_fail("0", "sigfix", __LINE__, "enable_signaling");
    }
    // Root was not given back yet: the signals stay held.
    return 0;
}

root_section::root_section(const char *file, int line, const char *func)
    : saved_euid_(geteuid()), file_(file), line_(line), func_(func) {
    delay_signaling(file_, line_, func_);
    if (seteuid(0) != 0 && geteuid() != 0) {
        // Not running as root (unit tests): work on with the ids we have.
    }
}

root_section::~root_section() {
    if (geteuid() != saved_euid_ && seteuid(saved_euid_) != 0) end_session(0);
    enable_signaling(file_, line_, func_, saved_euid_);
}

volatile sig_atomic_t end_requested;

void request_end(int sig) {
    if (!end_requested) end_requested = sig;
}

namespace {
int s_settling;

bool is_crash(int sig) {
    return sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE || sig == SIGABRT || sig == SIGTRAP ||
           sig == SIGSYS;
}

// Whether a signal that asks for the end waits, held back by a privileged
// section, so that a wait there sees it on its way.
bool ending_signal_waits() {
    sigset_t pending;
    if (sigpending(&pending) != 0) return false;
    for (int sig : kHandledSignals)
        if (!is_crash(sig) && sigismember(&pending, sig)) return true;
    return false;
}
} // namespace

bool end_pending() { return end_requested && !logging_out && !s_settling; }

bool end_due() { return end_pending() || (!logging_out && !s_settling && ending_signal_waits()); }

bool session_ending() { return end_requested || logging_out; }

settlement::settlement() { ++s_settling; }
settlement::~settlement() { --s_settling; }
bool settling() { return s_settling > 0; }

void ending_signal_set(sigset_t *set) {
    sigemptyset(set);
    sigaddset(set, SIGHUP);
    for (int sig : kHandledSignals)
        if (!is_crash(sig)) sigaddset(set, sig);
}

void take_held_back_end() {
    if (end_requested) return;
    sigset_t pending;
    if (sigpending(&pending) != 0) return;
    for (int sig : kHandledSignals)
        if (!is_crash(sig) && sigismember(&pending, sig)) {
            request_end(sig);
            return;
        }
}

// A crash ends the process at once, without the logout steps: nothing they
// would run can be trusted then.
void crashsig(int sig) {
    if (sig == SIGSEGV) {
        const char *cmd = current_command();
        if (cmd)
            error_log("ERROR : korvex crashed while processing %s !!! please report this to the developers ASAP", cmd);
        else
            error_log("ERROR : korvex crashed while initializing");
    } else {
        error_log("WARNING : korvex received signal %d", sig);
    }
    error_log("ERROR:signal was received while we were blocking signals or while we were uid 0 -> skipping logout "
              "procedures and stoping korvex");
    end_hook_programs();
    _exit(33);
}

// Before login as after it: the handler only asks, and the session end
// logs the cause.
void randomsig(int sig) { request_end(sig); }

void alarmsig(int) { request_end(SIGALRM); }

void sigreloadconfig(int) { config_reload_pending = 1; }

// A write to a data connection whose peer is gone fails on its own; only
// outside a transfer is a broken pipe the lost control connection.
void lostconn(int) {
    if (xfer.transflag) return;
    request_end(SIGPIPE);
}

static void set_handler(int sig, void (*fn)(int), bool restart = true) {
    struct sigaction sa {};
    sa.sa_handler = fn;
    sigfillset(&sa.sa_mask); // every handler runs with all signals held
    // A signal that asks for the end interrupts the call it lands in, so
    // that no blocking read or write outlasts the request.
    sa.sa_flags = restart ? SA_RESTART : 0;
    if (sigaction(sig, &sa, nullptr) < 0) error_log("signal: %m");
}

void install_signal_handlers() {
    sigemptyset(&block_sigmask);
    set_handler(SIGHUP, sigreloadconfig);
    sigaddset(&block_sigmask, SIGHUP);
    for (int sig : kHandledSignals) {
        if (is_crash(sig)) set_handler(sig, crashsig);
        else set_handler(sig, sig == SIGALRM ? alarmsig : randomsig, false);
        // A crash inside a section must still end the process.
        if (sig != SIGSEGV) sigaddset(&block_sigmask, sig);
    }
    set_handler(SIGPIPE, lostconn, false);
    sigaddset(&block_sigmask, SIGPIPE);
    // Urgent data only marks the line as waiting; the transfer loops poll
    // after every block, so no call needs to be interrupted for it.
    if (void (*urgent)(int) = urgent_data_handler()) set_handler(SIGURG, urgent);
    sigaddset(&block_sigmask, SIGURG);
}
