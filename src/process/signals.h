// Privileged sections, signal handlers and commands during a transfer.
#pragma once
#include <csignal>
#include <sys/types.h>

extern int delaying;        // a privileged section is open
extern int connection_lost;
extern int connection_timeout; // the session ended by idle time-out
// A lost connection does not end the session while it is ending already or
// while an upload is being tested (that step ends the session itself).
extern int logging_out;  // the session end has begun
extern int testing_file; // the post-upload step is running

// Set by a handler that ends the session. The logout it runs may let signals
// through again; a second ending signal then exits at once instead of
// re-entering libc code (malloc, time zones) that the first one holds.
void enter_ending_handler(); // set before a logout caused by a lost connection or a signal
// True once such a handler has run: the session is on its way out.
bool session_ending();
extern sigset_t block_sigmask;

// Open and close a privileged section: the program's signals are held back
// while the effective uid is root. 0, or -1 when the mask cannot be changed.
// The arguments name the caller's place for the log lines.
int delay_signaling(const char *file, int line, const char *func);
int enable_signaling(const char *file, int line, const char *func, uid_t uid);

// Installs every handler of the session and builds `block_sigmask`.
void install_signal_handlers();

// Handlers.
void randomsig(int sig);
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
