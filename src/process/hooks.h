// What the process layer needs from the layers above it. Configuration,
// logging, the allocation helpers and the signal handlers must be able to
// say a last reply and end the session, but the reply writer and the session
// end sit above them and use them. So each owner installs its part here,
// from a static initializer in its own file: every program that links the
// daemon's code (the daemon, the tools, the unit tests) gets the same
// behaviour, and the process layer includes nothing above itself.
#pragma once

// ---- the session end --------------------------------------------------------
// Installed by the session (dologout). Without it the process just exits.
void set_session_end(void (*end)(int status));
[[noreturn]] void end_session(int status);

// ---- last words -------------------------------------------------------------
// One reply line with a ready text, and one reply string by number with at
// most one argument (null: none). Installed by the reply writer; without it
// nothing is said.
void set_last_words(void (*say)(int code, const char *text),
                    void (*say_string)(int code, int number, const char *arg));
void say(int code, const char *text);
void say_string(int code, int number, const char *arg);
// A site text by name (text/<name>) as continuation lines; installed by the
// renderer.
void set_text_file_words(void (*say_text_file)(int code, const char *name));
void say_text_file(int code, const char *name);

// ---- replies held back under a lock -----------------------------------------
// Nothing is written to the client while this process holds a lock other
// sessions wait for (an account or group file's, the site lock, a database
// file's): a client that stops reading would keep the lock as long as the
// write waits. Every such lock raises the count while it is held; the reply
// writer keeps what is said meanwhile in memory and sends it once the count
// is back at 0, through the release it installs here.
void raise_lock_hold();
void lower_lock_hold();
int lock_holds();
// The session ends (its locks are gone or go with the process): what was
// held back may be sent.
void end_lock_holds();
void set_lock_hold_release(void (*released)());
// A lock held for a scope (a database file's flock).
class lock_hold {
public:
    lock_hold() { raise_lock_hold(); }
    ~lock_hold() { lower_lock_hold(); }
    lock_hold(const lock_hold &) = delete;
    lock_hold &operator=(const lock_hold &) = delete;
};

// ---- signals ----------------------------------------------------------------
// The SIGURG handler, installed by the out-of-band command reader.
void set_urgent_data_handler(void (*handler)(int sig));
void (*urgent_data_handler())(int);
// The command line being run, named in the crash report; installed by the
// online table, which keeps it. Null when none is known.
void set_current_command_source(const char *(*source)());
const char *current_command();

// ---- the environment of hook programs -----------------------------------------
// The session user's fields that site programs see; installed by the account
// library, which holds the session user's record.
struct environ_account {
    const char *name, *flags, *tagline, *group, *pgroup;
    int ratio;
};
void set_environ_account_source(environ_account (*source)());
// False when no source is installed.
bool environ_account_fields(environ_account *out);
