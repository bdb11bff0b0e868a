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
