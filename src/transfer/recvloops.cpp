// The loops that receive an upload: binary straight to the file or through
// a large buffer, and TYPE A with its line-end conversion. Like the send
// loops they answer commands on the control connection after each block.
#include "transfer/recvloops.h"
#include "transfer/store.h"

#include "accounts/userrec.h"
#include "process/globals.h"
#include "wire/reply.h"
#include "transfer/xferlog.h"
#include "transfer/xferloop.h"
#include "transfer/sendloops.h"
#include "transfer/xferslot.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include "wire/tls.h"
#include "session/online.h"

namespace {

constexpr size_t kReadBlock = 8192;
constexpr size_t kAsciiBlock = 4096;

// Writes all of buf to the file; false on a short write.
bool write_file(int file, const char *buf, size_t n) {
    while (n) {
        ssize_t w = write(file, buf, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            if (w == 0) errno = ENOSPC;
            return false;
        }
        buf += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Reads the next block of the data connection: bytes read, 0 at the end,
// XFER_ABORTED, or XFER_FAILED after the 426 reply.
ssize_t read_block(int sock, char *buf, size_t n) {
    for (;;) {
        ssize_t r = tls_read(sock, buf, n);
        if (r >= 0) return r;
        if (errno == EINTR || errno == EAGAIN) {
            int rc = xfer_wait(sock, POLLIN);
            if (rc == XFER_ABORTED) return XFER_ABORTED;
            if (rc == XFER_OK) continue;
        }
        perror_reply(426, "Data Connection");
        return XFER_FAILED;
    }
}

// After each block: the counters, the control connection, the limiter.
int block_received(size_t n) {
    alarm(kXferAlarm);
    if (xfer_block_done(n) == XFER_ABORTED) return XFER_ABORTED;
    check_rate(storepath, uf.max_ulspeed, 0);
    return XFER_OK;
}

// Binary loop. bufsize 0 writes every block at once; otherwise blocks are
// gathered in a buffer of that size, and the file's times are touched after
// each block so that downloads following the upload see it is alive.
int ul_binary(int sock, int file, size_t bufsize) {
    std::unique_ptr<char[]> buffer;
    if (bufsize) {
        buffer.reset(new (std::nothrow) char[bufsize]);
        if (!buffer) {
            errno = ENOMEM;
            perror_reply(451, "Local resource failure: malloc");
            return XFER_FAILED;
        }
    }
    size_t held = 0;
    auto flush = [&] {
        bool ok = write_file(file, buffer.get(), held);
        held = 0;
        return ok;
    };
    char block[kReadBlock];
    for (;;) {
        ssize_t r = read_block(sock, block, sizeof block);
        if (r == XFER_ABORTED || r == XFER_FAILED) {
            // What arrived is kept: a failed upload may be resumed.
            if (buffer && !flush() && r == XFER_FAILED) return XFER_FAILED;
            return static_cast<int>(r);
        }
        if (r == 0) break;
        size_t n = static_cast<size_t>(r);
        bool ok;
        if (!buffer) {
            ok = write_file(file, block, n);
        } else {
            ok = true;
            if (held + n > bufsize) ok = flush();
            memcpy(buffer.get() + held, block, n);
            held += n;
            futimens(file, nullptr);
        }
        if (!ok) {
            perror_reply(452, "Error writing file");
            return XFER_FAILED;
        }
        if (calc_crc) filecrc = update_crc(static_cast<uint32_t>(filecrc), block, n);
        if (block_received(n) == XFER_ABORTED) {
            if (buffer) flush();
            return XFER_ABORTED;
        }
    }
    if (buffer && !flush()) {
        perror_reply(452, "Error writing file");
        return XFER_FAILED;
    }
    return XFER_OK;
}

int ul_ascii(int sock, int file) {
    char in[kAsciiBlock], out[kAsciiBlock + 1];
    bool cr = false;
    uint64_t bare_lf = 0;
    for (;;) {
        ssize_t r = read_block(sock, in, sizeof in);
        if (r == XFER_ABORTED || r == XFER_FAILED) return static_cast<int>(r);
        if (r == 0) break;
        size_t n = ascii_decode(in, static_cast<size_t>(r), out, &cr, &bare_lf);
        if (!write_file(file, out, n)) {
            perror_reply(452, "Error writing file");
            return XFER_FAILED;
        }
        if (block_received(static_cast<size_t>(r)) == XFER_ABORTED) return XFER_ABORTED;
    }
    // A CR at the very end had nothing after it: it stays.
    if (cr && !write_file(file, "\r", 1)) {
        perror_reply(452, "Error writing file");
        return XFER_FAILED;
    }
    if (bare_lf) {
        // Continuations of the transfer's own 226 reply, so the reply
        // stays one well-formed multi-line reply.
        stringreply(226, 524, 1, static_cast<int>(bare_lf > INT_MAX ? INT_MAX : bare_lf));
        stringreply(226, 525, 1);
    }
    return XFER_OK;
}

} // namespace

size_t ascii_decode(const char *in, size_t n, char *out, bool *cr, uint64_t *bare_lf) {
    size_t o = 0;
    for (size_t i = 0; i < n; ++i) {
        char c = in[i];
        if (*cr) {
            *cr = false;
            if (c == '\n') {
                out[o++] = '\n';
                continue;
            }
            out[o++] = '\r';
        }
        if (c == '\r') {
            *cr = true;
            continue;
        }
        if (c == '\n') ++*bare_lf;
        out[o++] = c;
    }
    return o;
}

int receive_data(int sock, int file, int bufsize_mb) {
    transflag = 2;
    fcntl(sock, F_SETFL, fcntl(sock, F_GETFL) | O_NONBLOCK);
    int rc;
    if (type == TYPE_E) {
        stringreply(553, 175, 0, type);
        return -1;
    }
    if (type == TYPE_A) {
        alarm(kXferAlarm);
        rc = ul_ascii(sock, file);
    } else if (type == TYPE_I || type == TYPE_L) {
        char saved[256];
        slot_show_path(storepath, saved, sizeof saved);
        alarm(kXferAlarm);
        rc = ul_binary(sock, file, bufsize_mb >= 1 ? static_cast<size_t>(bufsize_mb) * 1048576 : 0);
        slot_restore_dir(saved);
    } else {
        stringreply(550, 523, 0, type, "receive_data");
        return -1;
    }
    alarm(static_cast<unsigned>(timeout));
    return rc;
}
