// The loops that send a download: kernel sendfile, a positioned-read loop for
// complete files (where the memory mapping used to be), a read/write loop,
// and the ASCII loop. Every loop answers commands on the control connection
// after each block and keeps the online slot's counters.
#include "transfer/sendloops.h"

#include "accounts/userrec.h"
#include "process/bounded_wait.h"
#include "process/config.h"
#include "process/globals.h"
#include "process/log.h"
#include "process/signals.h"
#include "process/strnames.h"
#include "session/online.h"
#include "transfer/filecopy.h"
#include "transfer/oob.h"
#include "transfer/retrieve.h"
#include "transfer/xferloop.h"
#include "transfer/xferpace.h"
#include "transfer/xferslot.h"
#include "wire/reply.h"
#include "wire/tls.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kGrowingFileSeconds = 30;   // an upload modified this recently may still grow
constexpr size_t kAsciiBlock = 64 * 1024;

enum { kOk = XFER_OK, kFailed = XFER_FAILED };

int wait_writable(int sock) { return xfer_wait(sock, POLLOUT); }

struct free_deleter {
    void operator()(char *p) const { free(p); }
};
using page_buffer = std::unique_ptr<char, free_deleter>;

// A file block is read into whole pages: the kernel's copy out of the page
// cache is much slower into a buffer that starts off a cache line, as a
// plain allocation of this size does (16 bytes into its pages).
page_buffer page_aligned(size_t n) {
    constexpr size_t kPage = 4096;
    size_t size = std::max(kPage, (n + kPage - 1) / kPage * kPage);
    return page_buffer(static_cast<char *>(aligned_alloc(kPage, size)));
}

// Writes all of buf through the TLS layer: kOk, XFER_ABORTED, XFER_ENDED,
// or kFailed with errno. *sent: what reached the socket (through TLS: the
// plaintext of the records wholly on it).
int write_all(int sock, const char *buf, size_t n, size_t *sent) {
    *sent = 0;
    while (n) {
        ssize_t w = tls_write(sock, buf, n);
        if (w < 0 && (errno == EINTR || errno == EAGAIN)) {
            int rc = wait_writable(sock);
            if (rc != kOk) return rc;
            continue;
        }
        if (w <= 0) return kFailed;
        buf += w;
        n -= static_cast<size_t>(w);
        *sent += static_cast<size_t>(w);
    }
    return kOk;
}

// Sends one block of the read/write loops and does the book-keeping;
// `counted` is what the block counts for in byte_count. A block cut short
// (ABOR, an end, a failed write) still counts what reached the client, so
// that it is charged and logged; in ASCII, where the block carries added
// CRs, the part of `counted` that much stands for.
int send_block(xfer_pacer& pace, int sock, const char *buf, size_t n, size_t counted) {
    size_t sent = 0;
    int rc = write_all(sock, buf, n, &sent);
    if (rc != kOk && sent > 0) {
        size_t part = n == counted ? sent : static_cast<size_t>(static_cast<double>(sent) * counted / n);
        xfer.byte_count += static_cast<int64_t>(part);
        slot_add_bytes(part, static_cast<uint64_t>(xfer.byte_count));
    }
    if (xfer_stopped(rc)) return rc;
    if (rc != kOk) {
        perror_reply(426, "Data connection");
        return kFailed;
    }
    return pace.block(counted);
}

// A file another session is still uploading: mode 0755 and modified within
// the last 30 seconds.
bool still_growing(const struct stat& st) {
    return (st.st_mode & 07777) == 0755 && time(nullptr) - st.st_mtime < kGrowingFileSeconds;
}

// A second's wait for a file that has not grown, answering ABOR, STAT and
// NOOP meanwhile as the loops do after each block: kOk, or why the
// transfer stops (XFER_ABORTED, XFER_ENDED).
int wait_for_growth() {
    if (int rc = xfer_stop_of(check_for_cmd()); rc != kOk) return rc;
    bounded_wait(0, POLLIN | POLLPRI, wait_deadline::in_ms(1000));
    return xfer_stop_of(check_for_cmd());
}

// What to do at a short read: wait for a growing file, or one more pass.
struct growing_file {
    off_t last_size = -1;
    bool extra_pass = false;
    // kOk: read again; kFailed: the file is done; XFER_ABORTED,
    // XFER_ENDED: stopped.
    int again(int file) {
        struct stat st;
        if (fstat(file, &st) == 0 && still_growing(st)) {
            if (st.st_size == last_size)
                if (int rc = wait_for_growth(); rc != kOk) return rc;
            last_size = st.st_size;
            return kOk;
        }
        if (extra_pass) return kFailed;
        extra_pass = true;
        return kOk;
    }
};

// Also under a speed limit: the kernel's copy costs a paced transfer no
// more than an unpaced one, the pacer only cuts the chunks to its blocks.
// Through TLS where the kernel encrypts the data connection.
int dl_sendfile(int file, int sock, size_t chunk) {
    alarm(0); // the 120-second bound of wait_writable guards the loop instead
    slot_add_bytes(0, 1); // the slot shows a running transfer from the start
    off_t off = lseek(file, 0, SEEK_CUR);
    growing_file grow;
    xfer_pacer pace(xfer.receivepath, 1);
    for (;;) {
        size_t want = pace.block_size(chunk);
        long n = tls_kernel_send(sock) ? tls_sendfile(sock, file, &off, want) : kvsendfile(sock, file, &off, want);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            int rc = wait_writable(sock);
            if (xfer_stopped(rc)) return rc;
            if (rc == kOk) continue;
            reply(426, "Timeout while sending data");
            return kFailed;
        }
        if (n < 0) {
            perror_reply(426, "Sendfile error");
            return kFailed;
        }
        if (n > 0)
            if (int rc = pace.block(static_cast<size_t>(n)); rc != kOk) return rc;
        if (static_cast<size_t>(n) == want) continue;
        // A short count before the end of the file is the socket's doing.
        struct stat now;
        if (n > 0 && fstat(file, &now) == 0 && off < now.st_size) continue;
        int more = grow.again(file);
        if (xfer_stopped(more)) return more;
        if (more != kOk) break;
    }
    struct stat st;
    if (fstat(file, &st) == 0 && st.st_size == off) return kOk;
    reply(426, "Timeout while sending data");
    return kFailed;
}

// Complete files (mode 0644, no REST) below mmap_amount: positioned reads, so
// that a file truncated meanwhile ends the transfer instead of the session.
int dl_complete(int file, int sock, size_t bufsize, int64_t size) {
    xfer_pacer pace(xfer.receivepath, 1);
    size_t cap = pace.buffer_size(bufsize);
    size_t chunk = size < static_cast<int64_t>(cap) ? static_cast<size_t>(size) : cap;
    page_buffer buf = page_aligned(chunk);
    if (!buf) {
        errno = ENOMEM;
        perror_reply(451, "Local resource failure: malloc");
        return kFailed;
    }
    for (int64_t off = 0; off < size;) {
        size_t want = pace.block_size(chunk);
        if (static_cast<size_t>(size - off) < want) want = static_cast<size_t>(size - off);
        ssize_t r = pread(file, buf.get(), want, off);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            if (r == 0) errno = EIO; // the file shrank under us
            perror_reply(551, "Error on input file");
            return kFailed;
        }
        int rc = send_block(pace, sock, buf.get(), static_cast<size_t>(r), static_cast<size_t>(r));
        if (rc != kOk) return rc;
        off += r;
    }
    return kOk;
}

int dl_oldway(int file, int sock, size_t bufsize) {
    xfer_pacer pace(xfer.receivepath, 1);
    size_t cap = pace.buffer_size(bufsize);
    page_buffer buf = page_aligned(cap);
    if (!buf) {
        errno = ENOMEM;
        perror_reply(451, "Local resource failure: malloc");
        return kFailed;
    }
    growing_file grow;
    for (;;) {
        ssize_t r = read(file, buf.get(), pace.block_size(cap));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            perror_reply(551, "Error on input file");
            return kFailed;
        }
        if (r == 0) {
            int more = grow.again(file);
            if (more == kOk) continue;
            return xfer_stopped(more) ? more : kOk;
        }
        int rc = send_block(pace, sock, buf.get(), static_cast<size_t>(r), static_cast<size_t>(r));
        if (rc != kOk) return rc;
    }
}

int send_ascii(int file, int sock) {
    std::unique_ptr<char[]> buf(new (std::nothrow) char[3 * kAsciiBlock]);
    if (!buf) {
        errno = ENOMEM;
        perror_reply(451, "Local resource failure: malloc");
        return kFailed;
    }
    char *in = buf.get(), *out = in + kAsciiBlock;
    char last = xfer.ascii_last; // where a REST left the line ends
    xfer_pacer pace(xfer.receivepath, 1);
    for (;;) {
        ssize_t r = read(file, in, pace.block_size(kAsciiBlock));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            perror_reply(551, "Error on input file");
            return kFailed;
        }
        if (r == 0) return kOk;
        // byte_count counts file characters, not the CRs added.
        int rc = send_block(pace, sock, out, ascii_encode(in, static_cast<size_t>(r), out, &last), static_cast<size_t>(r));
        if (rc != kOk) return rc;
    }
}

} // namespace

int xfer_wait(int sock, short events) {
    wait_deadline until = wait_deadline::in_ms(static_cast<long>(kXferAlarm) * 1000);
    for (;;) {
        if (int rc = xfer_stop_of(check_for_cmd()); rc != XFER_OK) return rc;
        struct pollfd p[2] = {{sock, events, 0}, {0, POLLIN | POLLPRI, 0}};
        wait_result r = bounded_wait_any(p, 2, until);
        if (r == wait_result::timed_out) {
            errno = ETIMEDOUT;
            return XFER_FAILED;
        }
        if (r == wait_result::failed) return XFER_FAILED;
        if (r == wait_result::ready && p[0].revents) return XFER_OK;
        if (r == wait_result::ended && !end_pending()) return XFER_ENDED; // held back: nothing more to hear
        // The control connection, or an end asked for: check_for_cmd() looks.
    }
}

size_t ascii_encode(const char *in, size_t n, char *out, char *last_non_lf) {
    size_t o = 0;
    for (size_t i = 0; i < n; ++i) {
        char c = in[i];
        if (c == '\n') {
            if (*last_non_lf != '\r') out[o++] = '\r';
        } else {
            *last_non_lf = c;
        }
        out[o++] = c;
    }
    return o;
}

size_t tls_send_block(size_t bufsize, bool limited) {
    constexpr size_t kRecord = 16 * 1024; // the largest TLS record
    // The TLS layer sends the records of a block in one write (it gathers
    // up to sixteen). Sixteen take about a tenth less time per byte than
    // eight, and the file's pages, the records and the socket's copy of
    // them (under 1 MB) still stay in the core's cache.
    constexpr size_t kUnpaced = 16 * kRecord;
    size_t block = (bufsize + kRecord - 1) / kRecord * kRecord;
    if (block == 0) block = kRecord;
    return limited ? block : std::max(block, kUnpaced);
}

size_t sendfile_chunk(const char *value) {
    if (!value) return 512 * 1024;
    long kb = strtol(value, nullptr, 10);
    if (kb < 1) return 0;
    if (kb == 1) return 512 * 1024;
    if (kb > 1024 * 1024) kb = 1024 * 1024; // a chunk is sent in one call: keep it sane
    return static_cast<size_t>(kb) * 1024;
}

int send_data(int file, int sock, size_t bufsize, int64_t size, int mmap_ok) {
    xfer.transflag = xfer_download;
    fcntl(sock, F_SETFL, fcntl(sock, F_GETFL) | O_NONBLOCK);
    int rc;
    // The slot shows the file, as the section limits and WHO match it.
    char saved[256];
    if (type == TYPE_A) {
        slot_show_path(xfer.receivepath, saved, sizeof saved);
        alarm(kXferAlarm);
        rc = send_ascii(file, sock);
        slot_restore_dir(saved);
    } else if (type == TYPE_I || type == TYPE_L) {
        slot_show_path(xfer.receivepath, saved, sizeof saved);
        alarm(kXferAlarm);
        size_t chunk = 0;
        bool limited = get_global_rate(xfer.receivepath, 1) || uf.max_dlspeed;
        if (!tls_on_data || tls_kernel_send(sock)) {
            acl_entry *cur = nullptr;
            chunk = sendfile_chunk(acl_arg(getaclentry("dl_sendfile", &cur), 0));
        }
        if (tls_active(sock)) bufsize = tls_send_block(bufsize, limited);
        if (chunk) {
            rc = dl_sendfile(file, sock, chunk);
        } else if (usemmap && mmap_ok && size < static_cast<int64_t>(mmap_amount) * 1048576) {
            usemmap = 2;
            rc = dl_complete(file, sock, bufsize, size);
            usemmap = 1;
        } else {
            rc = dl_oldway(file, sock, bufsize);
        }
        slot_restore_dir(saved);
    } else {
        stringreply(550, str::type_unimplemented_in, 0, type, "send_data");
        return -1;
    }
    alarm(static_cast<unsigned>(timeout));
    if (xfer_stopped(rc)) {
        // The out-of-band handler has answered 426 and 226 already, or the
        // session ends.
        usemmap = 0;
        slot_zero_bytes();
        return -1;
    }
    return rc == kOk ? 0 : -1;
}
