// Log files under <datapath>/logs, and the two ways an internal error ends
// the session.
#pragma once
#include <ctime>
#include <string>
#include <string_view>

// Appends one line to <datapath>/logs/<logname>. Level 0: no prefix; 1: the
// ctime date ("%s "); 2: the date and the pid ("%s [%-6.6s] "). The time is
// shifted by the site's timezone setting. Runs as root so every session can
// write the shared logs; never fails its caller.
void kv_log(int level, const char *logname, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// A name or text as it may stand inside a double-quoted field of a log
// line ("NEWDIR: \"%s\" ..."): double quotes become single ones and control
// characters "_", so that the text can neither close its field and add
// fields of its own nor break the line or send terminal sequences to
// whoever reads the log.
std::string log_field(std::string_view text);
// A line of error.log, with the date and the pid (kv_log level 2): where a
// session writes what went wrong.
void error_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// From kv_log_hold to kv_log_release, lines are kept in memory and written,
// with the times they were logged at, to the logs under the datapath that
// holds at the release: for what happens at start-up before the site's logs
// can be reached.
void kv_log_hold();
void kv_log_release();
// For a start that knows no site's logs (the configuration cannot be read,
// or its datapath or logs directory cannot be used): what was held and every
// later line goes to syslog (facility and identity as opened by the caller)
// rather than into the files of the site the built-in datapath names.
void kv_log_to_syslog();
// Until the session enters the site's root, its logs lie below the root
// path: from kv_log_outside_root(root) every line goes to
// <root><datapath>/logs, and kv_log_outside_root(nullptr) at the change of
// root makes the datapath alone name them again. Without it, what is logged
// before the change of root would go to the built-in datapath, another
// site's logs or none.
void kv_log_outside_root(const char *root);
// The prefix kv_log writes for a level at time `now` (already shifted).
std::string kv_log_prefix(int level, time_t now, long pid);

// error.log "ASSERT: (...)", the same text as reply 550, then logout. `file`
// may be a path; the module name without directory and extension is used.
[[noreturn]] void my_assert_fail(const char *expr, const char *file, int line, const char *func);
// Reply 451 (string 552) and 221 (string 553), error.log, logout.
[[noreturn]] void fatal(const char *msg);
void print_trace();

#define kv_assert(e) ((e) ? (void)0 : my_assert_fail(#e, __FILE__, __LINE__, __func__))
