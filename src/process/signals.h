// Privileged sections, signal handlers and commands during a transfer.
#pragma once
#include <csignal>
#include <sys/types.h>

extern int delaying;        // a privileged section is open
extern int connection_lost;
extern int connection_timeout; // the session ended by idle time-out
extern int logging_out;  // the session end has begun

// How a session is ended from outside (SIGTERM from KICK, KILL, a ghost kill
// or an operator; SIGINT, SIGQUIT; the idle and time-limit alarm; a lost
// connection): the handler only records the signal here. The session ends
// at its next safe point through the session end, never inside a handler:
// the command reader before and between lines, the transfer loops between
// blocks, and every wait, which ends early when it sees the request.
// 0, or the signal that asked first.
extern volatile sig_atomic_t end_requested;
// Records an end for `sig` as a handler would (the first one stays).
void request_end(int sig);
// Waits and loops ask may_go_on() (process/bounded_wait.h), the one
// question; end_due() is what it asks under end_policy::hear, kept for the
// waits not yet moved to the house's wait.
// Whether a wait should give up now: an end was asked for (or an ending
// signal waits, held back by a privileged section), and no settlement nor
// the session end itself is running. A settlement is bounded by its own
// deadlines and runs to its end: cut short, it would leave its transfer
// half settled.
bool end_due();
// An end was asked for and may run now: no settlement nor the session end
// itself is running.
bool end_pending();
// True once an end was asked for or has begun: replies get only a moment.
bool session_ending();
// The signals that ask for the end (every handled one that is no crash),
// SIGHUP too: the waits hold them between the question and the wait.
void ending_signal_set(sigset_t *set);
// An ending signal that waits, held back by a privileged section, is taken
// as the request (the session end calls it, so that such an end says why).
void take_held_back_end();

// A transfer's settlement (test, payment, give-back): the waits inside it
// keep their own deadlines, and the session ends after it.
class settlement {
public:
    settlement();
    ~settlement();
    settlement(const settlement&) = delete;
    settlement& operator=(const settlement&) = delete;
};
bool settling();
extern sigset_t block_sigmask;

// Open and close a privileged section: the program's signals are held back
// while the effective uid is root. 0, or -1 when the mask cannot be changed.
// The arguments name the caller's place for the log lines.
int delay_signaling(const char *file, int line, const char *func);
int enable_signaling(const char *file, int line, const char *func, uid_t uid);

// Installs every handler of the session and builds `block_sigmask`.
void install_signal_handlers();

// Handlers. A crash (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP,
// SIGSYS) ends the process at once with status 33, without the session end:
// nothing it would run can be trusted then. Every other one only asks for
// the end, before login too; the cause is logged by the session end.
void crashsig(int sig);
void randomsig(int sig);
void alarmsig(int sig); // the idle time-out
void lostconn(int sig);
void sigreloadconfig(int sig);

// Runs a stretch of code as root with the program's signals held back:
// remember the effective uid, delay_signaling, seteuid(0); the destructor
// gives the uid back and releases the signals. Failing to give root back ends
// the session.
class root_section {
public:
    root_section(const char *file = __builtin_FILE(), int line = __builtin_LINE(),
                 const char *func = __builtin_FUNCTION());
    ~root_section();
    root_section(const root_section&) = delete;
    root_section& operator=(const root_section&) = delete;

private:
    uid_t saved_euid_;
    const char *file_;
    int line_;
    const char *func_;
};
