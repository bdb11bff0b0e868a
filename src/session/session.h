// End of a session, and its status report (STAT without argument).
#pragma once
#include <cstdint>
#include <ctime>

// Why a session ends, and its exit status. logout_idle (an idle time-out,
// already logged) writes no logout line and exits with 1.
enum logout_status { logout_setup_failed = -1, logout_ok = 0, logout_failed = 1, logout_idle = 10 };
// Ends the session: accounting, log lines, online slot, connections; then
// _exit(status), a logout_status. A second entry exits at once.
// An end asked for by a signal (end_requested) overrides status.
[[noreturn]] void dologout(int status);
// A safe point: ends the session here when an end was asked for and no
// settlement is running. The command reader calls it before and between
// lines, the transfer loops between blocks and in their waits.
void end_if_requested();

// Releases the user file lock of name only when this process holds it, so a
// session that ends never takes away another session's lock.
void release_own_userfile_lock(const char *name);
// Before the session waits for its client (the next command line, a data
// connection) it holds no lock: one still held here was left behind by a
// command. It is logged (`waiting` says for what) and given back, and the
// replies held back under it go out.
void give_back_locks_before_waiting(const char *waiting);

// The user's seconds online today after a session from `login` to `now`
// (site times): added to `before` on the same day, else counted from the
// midnight the session crossed.
int64_t seconds_online_today(time_t login, time_t now, int64_t before);

// Steps of the session end that belong to the layers above the session. Each
// layer installs its own from its file (a static initializer), so the session
// end runs them without including those layers: settle the running transfer
// (before the account file is written), record the session (logged in and
// not hidden), close the data sockets (after the online slot is cleared).
void set_session_end_transfer_steps(void (*settle)(), void (*close_data)());
void set_session_end_record(void (*record)());
