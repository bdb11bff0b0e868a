// Privileged sections and signal handling.
#pragma once
#include <sys/types.h>

extern int delaying;
extern int connection_lost;

int delay_signaling(const char *file, int line, const char *func);
int enable_signaling(const char *file, int line, const char *func, uid_t uid);
void install_signal_handlers();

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
