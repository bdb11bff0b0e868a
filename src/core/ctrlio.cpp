/*
 * Reads the plain control connection one byte at a time from descriptor 0 through a 4096-byte
 * buffer, and writes replies to descriptor 1. ctrl_pending reports how many bytes the buffer still
 * holds, so a waiting line can be seen without polling.
 */
#include "core/ctrlio.h"

#include <cerrno>
#include <unistd.h>

// Plain control connection: inetd gives us the socket as descriptors 0 and 1.
static unsigned char inbuf[4096];
static size_t inpos, inlen;

int ctrl_getc() {
    if (inpos == inlen) {
        ssize_t n;
        // Reads interrupted by a signal are retried. End of file and read errors both return -1
        // and leave the buffer empty.
        do n = ::read(0, inbuf, sizeof inbuf); while (n < 0 && errno == EINTR);
        if (n <= 0) return -1;
        inpos = 0;
        inlen = static_cast<size_t>(n);
    }
    return inbuf[inpos++];
}

int ctrl_pending() { return static_cast<int>(inlen - inpos); }

long ctrl_write(const void *buf, size_t n) {
    const char *p = static_cast<const char *>(buf);
    size_t done = 0;
    while (done < n) {
        ssize_t w = ::write(1, p + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return -1;
        done += static_cast<size_t>(w);
    }
    return static_cast<long>(done);
}
