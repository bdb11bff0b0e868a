/*
 * Appends formatted lines to files under <datapath>/logs, opening and closing the file for each
 * line. The assertion and fatal paths log the event, reply on the control connection and then end
 * the session through dologout.
 */
#include "core/log.h"

#include "core/globals.h"
#include "core/reply.h"
#include "core/session.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <unistd.h>

void kv_log(int level, const char *logname, const char *fmt, ...) {
    char text[8192];
    va_list ap; va_start(ap, fmt); vsnprintf(text, sizeof text, fmt, ap); va_end(ap);
    std::string path = std::string(datapath) + "/logs/" + logname;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) return;
    std::string line;
    // Level 0 writes the text alone. Level 1 adds the 24 ctime characters of site time (shifted by
    // zonecorr, newline dropped) and a space. Level 2 also adds the pid left-aligned in six
    // bracketed columns, for example "[4242  ] ".
    if (level >= 1) {
        time_t now = time(nullptr) + zonecorr;
        char tbuf[32];
        ctime_r(&now, tbuf);
        line.append(tbuf, 24);
        line += ' ';
        if (level == 2) {
            char pbuf[16];
            snprintf(pbuf, sizeof pbuf, "[%-6.6s] ", std::to_string(getpid()).c_str());
            line += pbuf;
        }
    }
    line += text;
    line += '\n';
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
}

void my_assert_fail(const char *expr, const char *file, int line, const char *func) {
    kv_log(2, "error.log", "ASSERT: (%s) in file %s line %d inside function %s", expr, file, line, func);
    reply(550, "ASSERT: (%s) in file %s line %d inside function %s", expr, file, line, func);
    dologout(0);
}

void fatal(const char *msg) {
    stringreply(451, 552, 0, msg);
    stringreply(221, 553, 0);
    kv_log(2, "error.log", "called fatal() with %s", msg);
    dologout(0);
}

void print_trace() {}
