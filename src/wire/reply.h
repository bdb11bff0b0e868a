// Replies on the control connection and the reply-string table.
//
// Every byte for the client goes through one buffered writer that flushes
// through the TLS layer, so replies are encrypted once AUTH has run. Reply
// texts pass the "!" colour-code expander on their way into the buffer.
// While this process holds a lock other sessions wait for (process/hooks.h)
// nothing is written: what is said waits in memory, however much, and the
// last lock given back sends it.
#pragma once
#include "process/strfmt.h"

#include <cstddef>
#include <span>
#include <string>
#include <vector>

extern int dolreplies; // continuation lines are sent (cleared by some clients' settings)
extern int usecolor;   // "!" colour codes expand to ANSI sequences
extern int nocolorformat;

// Control output buffer and the ASCII-mode data buffer.
constexpr size_t kReplyBufferSize = 8192;
extern char cmdline_buffer[kReplyBufferSize];
extern size_t cmdline_offset;
extern char ascii_sendbuffer[kReplyBufferSize];
extern size_t ascii_sendoffset;

void reply(int code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void reply_noflush(int code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void lreply(int code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void lreply_noflush(int code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// A continuation line whose code is not known yet: it is sent under the
// code of the next reply line, continuation or final, so that a multi-line
// reply never changes its code before its end (RFC 959 clients read up to
// the final line carrying the first line's code). For program output
// relayed before the outcome is decided.
void lreply_deferred(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Forgets deferred lines no reply took (a new command starts).
void drop_deferred_lines();
// While one is alive, continuation lines wait as deferred lines do and go
// out with the reply's final line, under its code: a command that can still
// fail after it told things (an account file write) closes its reply under
// the code it began with.
class continuation_hold {
public:
    continuation_hold();
    ~continuation_hold();
    continuation_hold(const continuation_hold &) = delete;
    continuation_hold &operator=(const continuation_hold &) = delete;
};
// While one is alive, a reply's final line stays in the buffer instead of
// going out (a full buffer still goes); the last one to end sends what
// waits. For a command that gives something up (an upload's claim on its
// file) between deciding its answer and the client reading it: a client
// that has the answer must find the file free.
class flush_hold {
public:
    flush_hold();
    ~flush_hold();
    flush_hold(const flush_hold &) = delete;
    flush_hold &operator=(const flush_hold &) = delete;
};
// The session ends: nothing waits for a hold any more.
void end_flush_holds();
void lreply_always(int code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void perror_reply(int code, const char *text);
void reply_flush();

// Sends reply string `number` of the site's string file. Inner lines go out
// verbatim as continuation lines; the last line is a printf format for the
// arguments. With `continued` set every line is a continuation line and a
// later reply closes the block. The format is site data: each argument is
// passed with its type, and a format that does not fit them is logged and
// sent unformatted instead of being handed to printf.
void stringreply_args(int code, int number, int continued, std::span<const fmt_arg> args);
template <class... A> void stringreply(int code, int number, int continued, const A &...a) {
    const fmt_arg args[] = {make_fmt_arg(a)..., fmt_arg()};
    stringreply_args(code, number, continued, std::span<const fmt_arg>(args, sizeof...(A)));
}
void stringperror_reply(int code, int number);
// A reply string line "%file:<path>" shows that site text. The renderer sits
// above the reply layer and installs itself here; it returns the number of
// lines shown (0: none, and the reply says "Invalid file").
void set_file_line_renderer(int (*render)(int code, const char *path));
void nack(const char *command);

// Generic buffered writer over a descriptor (plain or TLS).
// buffered_write: bytes taken, or -1 when a flush could not write all.
long buffered_write(char *buffer, size_t size, size_t *fill, const void *data, long length, int fd);
long buffered_printf(char *buffer, size_t size, size_t *fill, int fd, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
long flush_write_buffer(char *buffer, size_t *fill, int fd);

