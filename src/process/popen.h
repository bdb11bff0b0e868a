// Hook programs: site programs started directly (no shell) with an argument
// vector, the session user's identity and a small environment describing the
// user. The caller reads the program's standard output and standard error
// from one stream and closes it with ftpd_pclose, which gives the exit code.
#pragma once
#include <cstdio>

// Longest text of one command-line string split by korvex_tokenize_popen.
#define KV_POPEN_STRING_MAX 1999
// Most words korvex_tokenize_popen passes; later words are dropped.
#define KV_POPEN_MAX_TOKENS 99
// One environment entry (NAME=value) with its terminator.
#define KV_ENV_SLOT 60

// "SECTION=%s" with the current stat section's name; written at login and at
// every directory change, placed in the environment by load_environ.
extern char envsection[KV_ENV_SLOT];

// PURPOSE: run path with the vector [path, args...]. RETURNS: a read stream
//   with the program's merged output, or NULL when no process was started.
FILE *korvex_popen(const char *path, int count, ...);
// PURPOSE: split command and then each extra string at blanks and tabs and
//   run the words as a vector, the first word being the program.
FILE *korvex_tokenize_popen(const char *command, int count, ...);
FILE *korvex_args_popen(const char *path, char *const argv[]);
// RETURNS: the program's exit code 0..255; 128 + the signal number for a
//   program killed by a signal (never 0, so a killed check never passes);
//   -1 when the stream was not started here or the child cannot be waited for.
int ftpd_pclose(FILE *stream);
// How a hook program ended: `status` as ftpd_pclose returns it, and the
// signal that killed it (0 when it exited).
struct hook_end {
    int status = -1;
    int signal = 0;
};
hook_end ftpd_pclose_end(FILE *stream);

// With full set, refresh USER, FLAGS, TAGLINE, GROUP, PGROUP, RATIO, HOST and
// HOME from the session; always place SECTION.
void load_environ(int full);
// USER=name before the user record is loaded (at the USER command).
void set_environ_user(const char *name);
// SPEED=%.0f, the speed of the last transfer in KB/s.
void set_environ_speed(double kbs);
