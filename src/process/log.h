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
// Appends one line (ending in a line feed) to a text log opened with
// O_APPEND, in a single write so that lines of concurrent writers never mix.
// A write that comes up short (a full disk) would leave part of a line
// without its line feed, and the next line of any writer would be glued to
// it: the part is cut back off while the file still ends with it. A file
// that already ends in such a part (a crash, an older short write) and
// sat untouched for a moment gets a line feed before the line, so the
// line itself starts whole. True when the
// line was written whole; else errno is set and `lost` (when given) tells
// in a few words what became of it, for error.log.
bool append_log_line(int fd, std::string_view line, std::string *lost = nullptr);
// error.log line for a line that append_log_line could not write to the
// text log `what`: what happened and the line itself.
void log_lost_line(const char *what, const std::string &lost, std::string_view line);
// A line of error.log, with the date and the pid (kv_log level 2): where a
// session writes what went wrong.
void error_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// From kv_log_hold to kv_log_release, lines are kept in memory and written,
// with the times they were logged at, to the logs under the datapath that
// holds at the release: for what happens at start-up before the site's logs
// can be reached.
void kv_log_hold();
void kv_log_release();
// The prefix kv_log writes for a level at time `now` (already shifted).
std::string kv_log_prefix(int level, time_t now, long pid);

// error.log "ASSERT: (...)", the same text as reply 550, then logout. `file`
// may be a path; the module name without directory and extension is used.
[[noreturn]] void my_assert_fail(const char *expr, const char *file, int line, const char *func);
// Reply 451 (string 552) and 221 (string 553), error.log, logout.
[[noreturn]] void fatal(const char *msg);
void print_trace();

#define kv_assert(e) ((e) ? (void)0 : my_assert_fail(#e, __FILE__, __LINE__, __func__))
