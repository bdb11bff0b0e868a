// Hook programs: site programs started directly (no shell) with an argument
// vector, the session user's identity and a small environment describing the
// user. The caller reads the program's standard output and standard error
// as lines and closes it with ftpd_pclose, which gives the exit code.
//
// Each program runs in a process group of its own. The session never
// outlives its programs nor what they start: end_hook_programs() (called by
// the session end) ends every group still running, also one whose program
// ended long ago and left a child behind in it.
//
// Every wait for a program goes through the house's wait, has a deadline
// and hears the end of the session. Outside a settlement an end asked for (a
// signal, the idle time-out, a client that leaves) ends the session at once,
// and with it the program; such a program has the session's idle time-out
// (KV_HOOK_SETTLE_MS where the session has none), past which it is ended. A
// program a settlement waits for (the post-upload check) has a deadline
// instead: KV_HOOK_SETTLE_MS, cut to KV_HOOK_LAST_MS once the end is asked for; past
// it the program is ended (SIGTERM to its group, SIGKILL after
// KV_HOOK_END_GRACE_MS), so a settlement ends in bounded time.
#pragma once
#include "process/sys/unique_fd.h"
#include "process/util.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <sys/types.h>

// Longest text of one command-line string split by korvex_tokenize_popen.
#define KV_POPEN_STRING_MAX 1999
// Most words korvex_tokenize_popen passes; later words are dropped.
#define KV_POPEN_MAX_TOKENS 99
// One environment entry (NAME=value) with its terminator.
#define KV_ENV_SLOT 60
// One line of program output; a longer line comes on as the next line.
#define KV_HOOK_LINE_MAX 8191
// What relay_hook_output hands on of one program: lines, and bytes of text
// (a hook's lines wait in memory until the reply's code is known).
#define KV_HOOK_MAX_LINES 9999
#define KV_HOOK_MAX_BYTES (1024 * 1024)
// A program still running when its session ends gets SIGTERM, and SIGKILL
// when it has not ended this long after; one that has not ended this long
// after the SIGKILL (stuck in the kernel) is left to the session end.
#define KV_HOOK_END_GRACE_MS 2000
#define KV_HOOK_REAP_MS 1000
// How long a settlement waits for its program (a check that runs longer is
// taken for hung), and how long once the session's end was asked for.
#define KV_HOOK_SETTLE_MS (10 * 60 * 1000)
#define KV_HOOK_LAST_MS 5000
// Past a cut, what a program still writes is read and dropped up to this
// much and this long, so that one that ends soon decides by its exit status;
// one that writes on is ended.
#define KV_HOOK_DRAIN_BYTES (128 * 1024 * 1024)
#define KV_HOOK_DRAIN_MS 5000

// The one line that stands for the output a bound dropped.
inline constexpr const char kHookTruncated[] = "*** Truncated ***";

// "SECTION=%s" with the current stat section's name; written at login and at
// every directory change, handed to every program started afterwards.
extern char envsection[KV_ENV_SLOT];

// How a hook program ended: `status` as ftpd_pclose returns it, the signal
// that killed it (0 when it exited), and whether the daemon ended it (past
// its deadline, or writing on past a cut).
struct hook_end {
    int status = -1;
    int signal = 0;
    bool ended_here = false;
};

// A started hook program and the read end of its merged output. Move-only;
// a program not closed with ftpd_pclose is closed and waited for by the
// destructor.
class hook_program {
public:
    hook_program() = default;
    hook_program(hook_program&& o) noexcept;
    hook_program& operator=(hook_program&& o) noexcept;
    hook_program(const hook_program&) = delete;
    hook_program& operator=(const hook_program&) = delete;
    ~hook_program();

    // A program was started (its output may still end at once).
    bool started() const { return pid_ > 0; }
    // PURPOSE: the next line of output, without its line feed (and a carriage
    //   return before it), at most KV_HOOK_LINE_MAX bytes; NUL bytes are kept.
    //   Waits for the program while watching the control connection; a
    //   program past its deadline is ended here.
    // RETURNS: false at the end of the output.
    bool getline(std::string *line);
    // PURPOSE: give the program at most `ms` more (what it does is of no
    //   consequence to the session: a notice to a bot); past that it is
    //   ended as a settlement's program is.
    void limit(long ms);
    // PURPOSE: read and drop the rest of the output, up to
    //   KV_HOOK_DRAIN_BYTES, and wait for the program's end, both within
    //   KV_HOOK_DRAIN_MS; then end a program still running (SIGTERM to its
    //   group, SIGKILL after KV_HOOK_END_GRACE_MS).
    // RETURNS: true when the program was ended here.
    bool drain();

private:
    // The one wait for a program: until fd is readable (or hung up), the
    // monotonic time `until` (0: only the deadline) or the program's deadline, whichever
    // comes first. Hears the end (see the top of this file).
    // RETURNS: false when a time ran out.
    bool await(int fd, long long until);
    // Reads what the program wrote into buf_, waiting up to `until`.
    // RETURNS: false when a time ran out.
    bool fill(long long until);
    // Waits for the program's end up to `until`. RETURNS: true once ended.
    bool wait_end(long long until);
    // Ends the program: output closed, SIGTERM to its group, SIGKILL past
    // the grace, then a bounded wait for it to go.
    void stop();
    friend hook_program korvex_args_popen(const char *path, char *const argv[]);
    friend hook_end ftpd_pclose_end(hook_program& p);
    kv::unique_fd out_;
    kv::unique_fd pidfd_; // readable once the program has ended
    pid_t pid_ = 0;
    std::string buf_;
    size_t pos_ = 0;
    bool eof_ = false;
    long long deadline_ = 0; // monotonic ms; set at the start, 0 only inside stop()
    bool last_call_ = false; // the deadline was cut for the session's end
    bool ended_here_ = false;
};

// PURPOSE: run path with the vector [path, args...]. RETURNS: the program;
//   not started() when no process was made.
hook_program korvex_popen(const char *path, int count, ...);
// PURPOSE: split command and then each extra string at blanks and tabs and
//   run the words as a vector, the first word being the program.
hook_program korvex_tokenize_popen(const char *command, int count, ...);
hook_program korvex_args_popen(const char *path, char *const argv[]);
// PURPOSE: close the program's output (a program still writing gets a
//   broken pipe) and wait for it, watching the control connection, up to
//   its deadline (past which it is ended).
// RETURNS: the exit code 0..255; 128 + the signal number for a program killed
//   by a signal (never 0, so a killed check never passes); -1 when nothing
//   was started or the program cannot be waited for.
int ftpd_pclose(hook_program& p);
hook_end ftpd_pclose_end(hook_program& p);

// PURPOSE: hand the program's output to a client: each line cleaned by
//   printable() goes to `each`, up to KV_HOOK_MAX_LINES lines or
//   KV_HOOK_MAX_BYTES of text; then kHookTruncated once, and the rest is
//   drained (hook_program::drain): a program that ends by itself still decides
//   by its exit status, one that writes on is ended (and so fails).
template <class F> void relay_hook_output(hook_program& p, F&& each);

// PURPOSE: end every hook program still running and every process group a
//   program left running when it ended (the session ends): SIGTERM to the
//   group, SIGKILL to the group after KV_HOOK_END_GRACE_MS.
//   Safe in a signal handler.
void end_hook_programs();
// PURPOSE: reap what ended among the processes the session inherited from
//   its programs (it is their subreaper), leaving the programs themselves to
//   ftpd_pclose. Also done by every ftpd_pclose.
void reap_hook_orphans();
// PURPOSE: while waiting for a program, end the session (as a lost
//   connection) when the peer of descriptor fd has gone. Off (-1) until the
//   daemon knows fd is its control connection.
void watch_client_during_hooks(int fd);

// Refresh USER, FLAGS, TAGLINE, GROUP, PGROUP, RATIO, HOST and HOME from the
// session. Programs see these, SECTION and SPEED, and nothing else of the
// daemon's environment.
void load_environ();
// USER=name before the user record is loaded (at the USER command).
void set_environ_user(const char *name);
// SPEED=%.0f, the speed of the last transfer in KB/s.
void set_environ_speed(double kbs);

// ---- implementation of the template ------------------------------------------
template <class F> void relay_hook_output(hook_program& p, F&& each) {
    std::string line;
    long lines = 0;
    size_t bytes = 0;
    while (p.getline(&line)) {
        if (lines >= KV_HOOK_MAX_LINES || bytes + line.size() > KV_HOOK_MAX_BYTES) {
            each(std::string_view(kHookTruncated));
            p.drain();
            return;
        }
        ++lines;
        bytes += line.size();
        each(std::string_view(printable(line)));
    }
}
