/*
 * Formats each reply as the code, a separator and the text, ended by CRLF, and writes it at once
 * through ctrl_write. Continued forms use "- " and are dropped while dolreplies is 0, except
 * lreply_always. Nothing is buffered, so reply_flush does nothing.
 */
#include "core/reply.h"

#include "core/ctrlio.h"
#include "core/util.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

int dolreplies = 1;
int usecolor;
int nocolorformat;

static void vsend(int code, const char *sep, const char *fmt, va_list ap) {
    char text[8192];
    vsnprintf(text, sizeof text, fmt, ap);
    // vsnprintf cuts text beyond 8191 bytes. For example, reply(200, "ok") sends "200 ok\r\n".
    std::string line = std::to_string(code) + sep + text + "\r\n";
    ctrl_write(line.data(), line.size());
}

void reply(int code, const char *fmt, ...) {
    va_list ap; va_start(ap, fmt); vsend(code, " ", fmt, ap); va_end(ap);
}
void reply_noflush(int code, const char *fmt, ...) {
    va_list ap; va_start(ap, fmt); vsend(code, " ", fmt, ap); va_end(ap);
}
void lreply(int code, const char *fmt, ...) {
    if (!dolreplies) return;
    va_list ap; va_start(ap, fmt); vsend(code, "- ", fmt, ap); va_end(ap);
}
void lreply_noflush(int code, const char *fmt, ...) {
    if (!dolreplies) return;
    va_list ap; va_start(ap, fmt); vsend(code, "- ", fmt, ap); va_end(ap);
}
void lreply_always(int code, const char *fmt, ...) {
    va_list ap; va_start(ap, fmt); vsend(code, "- ", fmt, ap); va_end(ap);
}
void perror_reply(int code, const char *text) { reply(code, "%s: %s.", text, strerror(errno)); }
// Sends only "string <number>"; the variable arguments are not read.
void stringreply(int code, int number, int continued, ...) {
    if (continued) lreply(code, "string %d", number);
    else reply(code, "string %d", number);
}
void stringperror_reply(int code, int number) { stringreply(code, number, 0, strerror(errno)); }
void nack(const char *command) { stringreply(502, 555, 0, command); }
void reply_flush() {}
// Returns 0 when the path is readable, otherwise 1.
int read_stringfile(const char *path) { return access(path, R_OK) == 0 ? 0 : 1; }
