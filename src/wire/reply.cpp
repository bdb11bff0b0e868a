// Reply functions and the buffered control writer.
#include "wire/reply.h"

#include "process/hooks.h"
#include "process/log.h"
#include "process/strnames.h"
#include "wire/colour.h"
#include "wire/strings.h"
#include "wire/tls.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

int dolreplies = 1;
int usecolor;
int nocolorformat;

char cmdline_buffer[kReplyBufferSize];
size_t cmdline_offset;
char ascii_sendbuffer[kReplyBufferSize];
size_t ascii_sendoffset;

namespace {

int (*s_file_line_renderer)(int, const char *) = nullptr;

// A "%file:" line of a reply string: the site text, through the renderer.
int show_file_line(int code, const char *path) { return s_file_line_renderer ? s_file_line_renderer(code, path) : 0; }

constexpr size_t kMaxReplyText = 8191; // one formatted reply text, without the code

// Writes the whole buffer content: a short write is not a reason to give
// up, so a reply is never cut in the middle.
long write_all(int fd, const char *p, size_t n) { return tls_write_all(fd == 0 ? 1 : fd, p, n); }

// What was said while a lock was held, after what the buffer holds: kept
// in memory however much it is, since a full buffer must not be written
// under the lock either.
std::string held_output;

void put(const char *s, size_t n) {
    if (lock_holds() > 0 || !held_output.empty()) {
        held_output.append(s, n);
        return;
    }
    buffered_write(cmdline_buffer, sizeof cmdline_buffer, &cmdline_offset, s, static_cast<long>(n), 1);
}

void put_code(int code, bool continuation) {
    char head[32];
    int n;
    if (continuation && usecolor)
        n = snprintf(head, sizeof head, "%d- %c[1;37m", code, 27);
    else
        n = snprintf(head, sizeof head, continuation ? "%d- " : "%d ", code);
    put(head, static_cast<size_t>(n));
}

void put_end(bool continuation) {
    if (continuation && usecolor) {
        char tail[16];
        int n = snprintf(tail, sizeof tail, "%c[0m%c[0;37m\r\n", 27, 27);
        put(tail, static_cast<size_t>(n));
    } else {
        put("\r\n", 2);
    }
}

// Program output relayed before the code of the reply that ends it is
// known; it goes out under the code of the next line sent.
std::vector<std::string> deferred_lines;
int holds; // live continuation_hold objects
int flush_holds; // live flush_hold objects

void put_line(int code, bool continuation, const char *text) {
    put_code(code, continuation);
    if (nocolorformat) {
        put(text, strlen(text));
    } else {
        std::string out = colour_expand(text, usecolor);
        put(out.data(), out.size());
    }
    put_end(continuation);
}

void send_line(int code, bool continuation, const char *text, bool flush) {
    if (continuation && holds > 0) {
        deferred_lines.emplace_back(text);
        return;
    }
    if (!deferred_lines.empty()) {
        std::vector<std::string> lines;
        lines.swap(deferred_lines);
        for (const std::string& l : lines) put_line(code, true, l.c_str());
    }
    put_line(code, continuation, text);
    if (flush && flush_holds == 0) reply_flush();
}

void vsend(int code, bool continuation, bool flush, const char *fmt, va_list ap) {
    char text[kMaxReplyText];
    vsnprintf(text, sizeof text, fmt, ap);
    send_line(code, continuation, text, flush);
}

} // namespace

long flush_write_buffer(char *buffer, size_t *fill, int fd) {
    long r = 0;
    if (*fill > 0) r = write_all(fd, buffer, *fill);
    *fill = 0;
    return r;
}

long buffered_write(char *buffer, size_t size, size_t *fill, const void *data, long length, int fd) {
    if (length < 1) return 0;
    const char *p = static_cast<const char *>(data);
    size_t left = static_cast<size_t>(length);
    while (*fill + left > size) {
        size_t room = size - *fill;
        memcpy(buffer + *fill, p, room);
        *fill += room;
        p += room;
        left -= room;
        size_t had = *fill;
        if (flush_write_buffer(buffer, fill, fd) != static_cast<long>(had)) return -1;
    }
    memcpy(buffer + *fill, p, left);
    *fill += left;
    if (*fill == size) {
        size_t had = *fill;
        if (flush_write_buffer(buffer, fill, fd) != static_cast<long>(had)) return -1;
    }
    return length;
}

long buffered_printf(char *buffer, size_t size, size_t *fill, int fd, const char *fmt, ...) {
    va_list ap, ap2;
    va_start(ap, fmt);
    va_copy(ap2, ap);
    int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    long r = -1;
    if (n >= 0) {
        std::string s(static_cast<size_t>(n), '\0');
        vsnprintf(s.data(), s.size() + 1, fmt, ap2);
        r = buffered_write(buffer, size, fill, s.data(), n, fd);
    }
    va_end(ap2);
    return r;
}

void reply_flush() {
    if (lock_holds() > 0) return;
    flush_write_buffer(cmdline_buffer, &cmdline_offset, 1);
    if (held_output.empty()) return;
    write_all(1, held_output.data(), held_output.size());
    held_output.clear();
    if (held_output.capacity() > 4 * kReplyBufferSize) held_output.shrink_to_fit();
}

void reply(int code, const char *fmt, ...) {
    va_list ap; va_start(ap, fmt); vsend(code, false, true, fmt, ap); va_end(ap);
}
void reply_noflush(int code, const char *fmt, ...) {
    va_list ap; va_start(ap, fmt); vsend(code, false, false, fmt, ap); va_end(ap);
}
void lreply(int code, const char *fmt, ...) {
    if (dolreplies) { va_list ap; va_start(ap, fmt); vsend(code, true, false, fmt, ap); va_end(ap); }
    if (flush_holds == 0) reply_flush();
}

flush_hold::flush_hold() { ++flush_holds; }
flush_hold::~flush_hold() {
    if (flush_holds > 0 && --flush_holds == 0) reply_flush();
}
void end_flush_holds() { flush_holds = 0; }
void lreply_noflush(int code, const char *fmt, ...) {
    if (!dolreplies) return;
    va_list ap; va_start(ap, fmt); vsend(code, true, false, fmt, ap); va_end(ap);
}
void lreply_deferred(const char *fmt, ...) {
    if (!dolreplies) return;
    char text[kMaxReplyText];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    deferred_lines.emplace_back(text);
}
void drop_deferred_lines() { deferred_lines.clear(); }
continuation_hold::continuation_hold() { ++holds; }
continuation_hold::~continuation_hold() { --holds; }
void lreply_always(int code, const char *fmt, ...) {
    va_list ap; va_start(ap, fmt); vsend(code, true, true, fmt, ap); va_end(ap);
}

void perror_reply(int code, const char *text) { reply(code, "%s: %s.", text, strerror(errno)); }

void stringperror_reply(int code, int number) { stringreply(code, number, 0, strerror(errno)); }

void nack(const char *command) { stringreply(502, str::not_implemented, 0, command); }

static bool is_file_line(const std::string &line) { return line.compare(0, 7, "%file:/") == 0; }

void stringreply_args(int code, int number, int continued, std::span<const fmt_arg> args) {
    const std::vector<std::string> *lines = number > 0 ? find_string(static_cast<unsigned>(number)) : nullptr;
    if (!lines || lines->empty()) {
        if (continued) lreply(code, "No such string (number %d) found!", number);
        else reply(code, "No such string (number %d) found!", number);
        return;
    }
    size_t last = lines->size() - 1;
    for (size_t i = 0; i < last; ++i) {
        const std::string &line = (*lines)[i];
        if (is_file_line(line)) {
            const char *path = line.c_str() + 6;
            if (show_file_line(code, path) < 1) lreply(code, "Invalid file %s", path);
        } else {
            // The last line flushes: one reply leaves in one write.
            lreply_noflush(code, "%s", line.c_str());
        }
    }
    const std::string &fmt = (*lines)[last];
    if (is_file_line(fmt)) {
        const char *path = fmt.c_str() + 6;
        if (show_file_line(code, path) < 1) {
            if (continued) lreply(code, "Invalid file %s", path);
            else reply(code, "Invalid file %s", path);
        } else if (!continued) {
            reply(code, " ");
        }
        return;
    }
    std::string text;
    if (!format_checked(text, fmt.c_str(), args, kMaxReplyText - 1)) {
        error_log("kvstrings string #%d: format does not fit its %zu argument(s), sent unformatted",
               number, args.size());
        text = fmt.substr(0, kMaxReplyText - 1);
    }
    if (continued) lreply(code, "%s", text.c_str());
    else reply(code, "%s", text.c_str());
}

namespace {
// Last words go out whatever flush_hold holds them: the process ends
// after them. Under a lock they wait for the session end, which gives the
// locks back before it sends them.
void say_text(int code, const char *text) {
    end_flush_holds();
    reply(code, "%s", text);
}
void say_number(int code, int number, const char *arg) {
    end_flush_holds();
    if (arg) stringreply(code, number, 0, arg);
    else stringreply(code, number, 0);
}
// The process layer's last words go out through this writer (process/hooks.h).
const bool s_last_words_installed = (set_last_words(say_text, say_number), true);
// The last lock given back sends what was said under it, unless a
// flush_hold still keeps the answer. When nothing was said meanwhile (a
// log line's lock, an accounting step) the buffer is left as it is.
void locks_released() {
    if (flush_holds == 0 && !held_output.empty()) reply_flush();
}
const bool s_lock_release_installed = (set_lock_hold_release(locks_released), true);
} // namespace

void set_file_line_renderer(int (*render)(int code, const char *path)) { s_file_line_renderer = render; }
