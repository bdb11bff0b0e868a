// Privileged sections and the signal handlers that end a session.
//
// A handler that ends the session while the process is root, or halfway
// through an update of shared state, could leave locks and files broken. So
// every root stretch holds back the program's signals; a signal that still
// arrives there (SIGSEGV, or anything before login while we are root) ends
// the process at once without the logout steps.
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
int testing_file;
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

static volatile sig_atomic_t ending;

void enter_ending_handler() {
    if (ending) {
        end_hook_programs();
        _exit(255);
    }
    ending = 1;
}

bool session_ending() { return ending != 0; }

void randomsig(int sig) {
    enter_ending_handler();
    // Decide before logging: the log write opens a section of its own.
    bool may_logout = !delaying && geteuid() != 0;
    if (sig == SIGSEGV) {
        const char *cmd = current_command();
        if (cmd)
            error_log("ERROR : korvex crashed while processing %s !!! please report this to the developers ASAP", cmd);
        else
            error_log("ERROR : korvex crashed while initializing");
    } else if (sig == SIGTERM) {
        error_log("WARNING : korvex was terminated from outside by other process");
    } else {
        error_log("WARNING : korvex received signal %d", sig);
    }
    if (may_logout) {
        if (chdir("/") != 0) {
            // Only matters for where a core file would go.
        }
        signal(SIGABRT, SIG_DFL);
        signal(SIGILL, SIG_DFL);
        connection_lost = 1;
        end_session(-1);
    }
    error_log("ERROR:signal was received while we were blocking signals or while we were uid 0 -> skipping logout "
           "procedures and stoping korvex");
    end_hook_programs();
    _exit(33);
}

void sigreloadconfig(int) { config_reload_pending = 1; }

void lostconn(int) {
    if (testing_file || logging_out) return;
    if (xfer.transflag) return; // the transfer sees its failed write
    enter_ending_handler();
    connection_lost = 1;
    end_session(-1);
}

static void set_handler(int sig, void (*fn)(int)) {
    struct sigaction sa {};
    sa.sa_handler = fn;
    sigfillset(&sa.sa_mask); // every handler runs with all signals held
    sa.sa_flags = SA_RESTART;
    if (sigaction(sig, &sa, nullptr) < 0) error_log("signal: %m");
}

void install_signal_handlers() {
    sigemptyset(&block_sigmask);
    set_handler(SIGHUP, sigreloadconfig);
    sigaddset(&block_sigmask, SIGHUP);
    for (int sig : kHandledSignals) {
        set_handler(sig, randomsig);
        // A crash inside a section must still end the process.
        if (sig != SIGSEGV) sigaddset(&block_sigmask, sig);
    }
    set_handler(SIGPIPE, lostconn);
    sigaddset(&block_sigmask, SIGPIPE);
    // Urgent data only marks the line as waiting; the transfer loops poll
    // after every block, so no call needs to be interrupted for it.
    if (void (*urgent)(int) = urgent_data_handler()) set_handler(SIGURG, urgent);
    sigaddset(&block_sigmask, SIGURG);
}
