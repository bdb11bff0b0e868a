// The control connection: inetd gives us the socket as descriptors 0 and 1.
// Reads are buffered here and go through the TLS layer once AUTH has run.
#include "wire/ctrlio.h"

#include "process/bounded_wait.h"
#include "process/globals.h"
#include "process/signals.h"
#include "wire/tls.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace {

// How long a command line may take to arrive once begun: the idle time-out
// and a little (its alarm ends the session first), or a moment once the
// session ends.
long ctrl_read_budget_ms() {
    if (session_ending()) return kEndingWriteMs;
    return ((timeout > 0 ? timeout : defaulttimeout > 0 ? defaulttimeout : 900) + 5) * 1000L;
}

unsigned char inbuf[4096];
size_t inpos, inlen;

constexpr unsigned char kIac = 255, kWill = 251, kWont = 252, kDo = 253, kDont = 254;

} // namespace

int ctrl_getc() {
    // Replies the client never read: the connection is as good as lost.
    if (tls_ctrl_stalled()) return -1;
    if (inpos == inlen) {
        ssize_t n;
        for (;;) {
            // The rest of a line waits as long as the idle time-out, and an
            // end asked for meanwhile stops the wait.
            if (tls_pending(0) == 0) {
                wait_result r = bounded_wait(0, POLLIN | POLLPRI, wait_deadline::in_ms(ctrl_read_budget_ms()),
                                             session_ending() ? end_policy::settle : end_policy::hear);
                if (r == wait_result::ended || r == wait_result::timed_out) {
                    errno = EINTR;
                    return -1;
                }
            }
            n = tls_read(0, inbuf, sizeof inbuf);
            if (n < 0 && errno == EINTR && may_go_on() && !session_ending()) continue;
            break;
        }
        if (n <= 0) return -1;
        inpos = 0;
        inlen = static_cast<size_t>(n);
    }
    return inbuf[inpos++];
}

int ctrl_pending() { return static_cast<int>(inlen - inpos) + tls_pending(0); }

void ctrl_tls_started() { inpos = inlen = 0; }

long ctrl_write(const void *buf, size_t n) { return tls_write_all(1, buf, n); }

int ctrl_getline(char *buf, int size) {
    int len = 0;
    while (len < size) {
        int c = ctrl_getc();
        if (c < 0) {
            if (len == 0) return -1;
            break;
        }
        if (c == kIac) {
            int cmd = ctrl_getc();
            if (cmd == kWill || cmd == kWont || cmd == kDo || cmd == kDont) {
                int opt = ctrl_getc();
                if (opt < 0) break;
                unsigned char answer[3] = {kIac, static_cast<unsigned char>(cmd == kDo || cmd == kDont ? kWont : kDont),
                                           static_cast<unsigned char>(opt)};
                ctrl_write(answer, sizeof answer);
                continue;
            }
            if (cmd != kIac) {
                if (cmd < 0) break;
                continue;
            }
        }
        buf[len++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    buf[len] = 0;
    return len;
}
