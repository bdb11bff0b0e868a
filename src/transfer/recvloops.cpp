// The loops that receive an upload: binary straight to the file or through
// a large buffer, and TYPE A with its line-end conversion. Like the send
// loops they answer commands on the control connection after each block.
#include "transfer/recvloops.h"

#include "accounts/userrec.h"
#include "process/globals.h"
#include "process/strnames.h"
#include "process/sys/unique_fd.h"
#include "session/online.h"
#include "transfer/sendloops.h"
#include "transfer/store.h"
#include "transfer/xferlog.h"
#include "transfer/xferloop.h"
#include "transfer/xferpace.h"
#include "transfer/xferslot.h"
#include "wire/reply.h"
#include "wire/tls.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// One read takes what the socket holds, up to this much: at wire speed the
// kernel has far more than a few pages waiting.
constexpr size_t kReadBlock = 256 * 1024;
constexpr size_t kAsciiBlock = 64 * 1024;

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
// XFER_ABORTED or XFER_ENDED, or XFER_FAILED after the 426 reply.
ssize_t read_block(int sock, char *buf, size_t n) {
    for (;;) {
        ssize_t r = tls_read(sock, buf, n);
        if (r >= 0) return r;
        if (errno == EINTR || errno == EAGAIN) {
            int rc = xfer_wait(sock, POLLIN);
            if (xfer_stopped(rc)) return rc;
            if (rc == XFER_OK) continue;
        }
        perror_reply(426, "Data Connection");
        return XFER_FAILED;
    }
}

// The receive buffer: large blocks live on the heap, once per process.
char *block_buffer(size_t size) {
    static std::unique_ptr<char[]> buf;
    static size_t have;
    if (have < size) {
        buf.reset(new (std::nothrow) char[size]);
        have = buf ? size : 0;
    }
    return buf.get();
}

// Plain binary uploads without a CRC go from the socket through a pipe into
// the file (splice): the socket's pages are not copied through our memory,
// which is half the work of an upload at wire speed. kUnsupported when the
// kernel refuses the socket or the file (the caller reads and writes the
// rest then; what was moved is in the file and counted).
constexpr int kUnsupported = 1;
constexpr size_t kSpliceBlock = 1024 * 1024;

// Moves n bytes waiting in the pipe into the file: XFER_OK, XFER_FAILED
// after the reply, or kUnsupported when the file takes no splice (its file
// system refuses); the bytes are then copied through memory, so none is lost.
int pipe_to_file(int pipe_in, int file, size_t n) {
    while (n > 0) {
        ssize_t w = splice(pipe_in, nullptr, file, nullptr, n, SPLICE_F_MOVE);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno == EINVAL) {
            char buf[64 * 1024];
            while (n > 0) {
                ssize_t r = read(pipe_in, buf, std::min(n, sizeof buf));
                if (r < 0 && errno == EINTR) continue;
                if (r <= 0 || !write_file(file, buf, static_cast<size_t>(r))) {
                    if (r >= 0) perror_reply(452, "Error writing file");
                    else perror_reply(426, "Data Connection");
                    return XFER_FAILED;
                }
                n -= static_cast<size_t>(r);
            }
            return kUnsupported;
        }
        if (w <= 0) {
            if (w == 0) errno = ENOSPC;
            perror_reply(452, "Error writing file");
            return XFER_FAILED;
        }
        n -= static_cast<size_t>(w);
    }
    return XFER_OK;
}

int ul_splice(int sock, int file, xfer_pacer& pace) {
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0) return kUnsupported;
    kv::unique_fd in(pipefd[0]), out(pipefd[1]);
    (void)fcntl(out.get(), F_SETPIPE_SZ, static_cast<int>(kSpliceBlock)); // a smaller pipe only costs calls
    bool moved = false;
    for (;;) {
        size_t want = pace.block_size(kSpliceBlock); // a reload may bring a limit
        ssize_t n = splice(sock, nullptr, out.get(), nullptr, want, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n < 0 && (errno == EINVAL || errno == ENOSYS) && !moved) return kUnsupported;
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            int rc = xfer_wait(sock, POLLIN);
            if (xfer_stopped(rc)) return rc;
            if (rc == XFER_OK) continue;
        }
        if (n < 0) {
            perror_reply(426, "Data Connection");
            return XFER_FAILED;
        }
        if (n == 0) return XFER_OK;
        moved = true;
        int rc = pipe_to_file(in.get(), file, static_cast<size_t>(n));
        if (rc == XFER_FAILED) return XFER_FAILED;
        if (int rc = pace.block(static_cast<size_t>(n)); rc != XFER_OK) return rc;
        if (rc == kUnsupported) return kUnsupported;
    }
}

// Binary loop. bufsize 0 writes every block at once; otherwise blocks are
// gathered in a buffer of that size and written when it is full, and the
// file's times are touched a few times a second so that downloads following
// the upload see it is alive.
int ul_binary(int sock, int file, size_t bufsize) {
    std::unique_ptr<char[]> gather;
    if (bufsize) {
        gather.reset(new (std::nothrow) char[bufsize]);
        if (!gather) {
            errno = ENOMEM;
            perror_reply(451, "Local resource failure: malloc");
            return XFER_FAILED;
        }
    }
    xfer_pacer pace(xfer.storepath, 0);
    // A file opened for appending takes no splice; a CRC and TLS need the
    // bytes.
    if (!gather && !xfer.calc_crc && !tls_active(sock) && !(fcntl(file, F_GETFL) & O_APPEND)) {
        int rc = ul_splice(sock, file, pace);
        if (rc != kUnsupported) return rc;
    }
    char *single = gather ? nullptr : block_buffer(kReadBlock);
    if (!gather && !single) {
        errno = ENOMEM;
        perror_reply(451, "Local resource failure: malloc");
        return XFER_FAILED;
    }
    size_t read_size = tls_active(sock) ? kTlsReadBytes : kReadBlock;
    size_t held = 0;
    auto flush = [&] {
        bool ok = write_file(file, gather.get(), held);
        held = 0;
        return ok;
    };
    for (;;) {
        // With a gathering buffer the data is read straight into it.
        char *block = gather ? gather.get() + held : single;
        size_t cap = pace.block_size(read_size);
        size_t room = gather ? std::min(cap, bufsize - held) : cap;
        ssize_t r = read_block(sock, block, room);
        if (xfer_stopped(static_cast<int>(r)) || r == XFER_FAILED) {
            // What arrived is kept: a failed upload may be resumed.
            if (gather && !flush() && r == XFER_FAILED) return XFER_FAILED;
            return static_cast<int>(r);
        }
        if (r == 0) break;
        size_t n = static_cast<size_t>(r);
        bool ok = true;
        if (!gather) {
            ok = write_file(file, block, n);
        } else {
            held += n;
            if (held == bufsize) ok = flush();
        }
        if (!ok) {
            perror_reply(452, "Error writing file");
            return XFER_FAILED;
        }
        if (xfer.calc_crc) xfer.filecrc = update_crc(static_cast<uint32_t>(xfer.filecrc), block, n);
        if (int rc = pace.block(n); rc != XFER_OK) {
            if (gather) flush();
            return rc;
        }
        if (gather && pace.ticked()) futimens(file, nullptr);
    }
    if (gather && !flush()) {
        perror_reply(452, "Error writing file");
        return XFER_FAILED;
    }
    return XFER_OK;
}

int ul_ascii(int sock, int file) {
    char *in = block_buffer(2 * kAsciiBlock + 1);
    if (!in) {
        errno = ENOMEM;
        perror_reply(451, "Local resource failure: malloc");
        return XFER_FAILED;
    }
    char *out = in + kAsciiBlock;
    bool cr = false;
    uint64_t bare_lf = 0;
    xfer_pacer pace(xfer.storepath, 0);
    for (;;) {
        ssize_t r = read_block(sock, in, pace.block_size(kAsciiBlock));
        if (xfer_stopped(static_cast<int>(r)) || r == XFER_FAILED) return static_cast<int>(r);
        if (r == 0) break;
        size_t n = ascii_decode(in, static_cast<size_t>(r), out, &cr, &bare_lf);
        if (!write_file(file, out, n)) {
            perror_reply(452, "Error writing file");
            return XFER_FAILED;
        }
        if (int rc = pace.block(static_cast<size_t>(r)); rc != XFER_OK) return rc;
    }
    // A CR at the very end had nothing after it: it stays.
    if (cr && !write_file(file, "\r", 1)) {
        perror_reply(452, "Error writing file");
        return XFER_FAILED;
    }
    if (bare_lf) {
        // Continuations of the transfer's own 226 reply, so the reply
        // stays one well-formed multi-line reply.
        stringreply(226, str::ascii_bare_linefeeds, 1, static_cast<int>(bare_lf > INT_MAX ? INT_MAX : bare_lf));
        stringreply(226, str::ascii_damaged, 1);
    }
    return XFER_OK;
}

// A write that failed part-way still left bytes in the file, which stay
// there (the upload may be resumed), and a gathering buffer may hold bytes
// counted on arrival that never reached it: what is counted is what was
// written.
void count_written(int file, off_t from) {
    off_t to = lseek(file, 0, SEEK_CUR);
    if (from < 0 || to < from || to - from == xfer.byte_count) return;
    int64_t more = static_cast<int64_t>(to - from) - xfer.byte_count;
    xfer.byte_count = to - from;
    if (more > 0) slot_add_bytes(static_cast<uint64_t>(more), static_cast<uint64_t>(xfer.byte_count));
    else if (online_rec *slot = my_slot()) slot->bytes_xfer = static_cast<uint64_t>(xfer.byte_count);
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
    xfer.transflag = xfer_upload;
    fcntl(sock, F_SETFL, fcntl(sock, F_GETFL) | O_NONBLOCK);
    int rc;
    if (type == TYPE_E) {
        stringreply(553, str::type_e_unimplemented, 0, type);
        return -1;
    }
    if (type == TYPE_A) {
        alarm(kXferAlarm);
        rc = ul_ascii(sock, file);
    } else if (type == TYPE_I || type == TYPE_L) {
        // The slot shows the file already (the upload command put it there).
        off_t from = lseek(file, 0, fcntl(file, F_GETFL) & O_APPEND ? SEEK_END : SEEK_CUR);
        alarm(kXferAlarm);
        rc = ul_binary(sock, file, bufsize_mb >= 1 ? static_cast<size_t>(bufsize_mb) * 1048576 : 0);
        if (rc == XFER_FAILED) count_written(file, from);
    } else {
        stringreply(550, str::type_unimplemented_in, 0, type, "receive_data");
        return -1;
    }
    alarm(static_cast<unsigned>(timeout));
    return rc;
}
