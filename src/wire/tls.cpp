// TLS sessions on the control and data connections and the I/O functions
// that go through them. One record for the control connection, one for the
// current data connection; any descriptor that matches neither is plain.
#include "wire/tls.h"

#include "process/bounded_wait.h"
#include "process/globals.h"
#include "process/hooks.h"
#include "process/log.h"
#include "process/signals.h"
#include "wire/ctrlio.h"
#include "wire/tlsctx.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <openssl/err.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

int tls_on_ctrl;
int tls_on_data;

namespace {

struct tls_conn {
    SSL *ssl = nullptr;
    int fd = -1;
    bool client = false;
};
tls_conn ctrl_conn, data_conn;
SSL_SESSION *client_session; // last client-role data session, for resumption
int last_reused;

constexpr int kReadWaitMs = 10000;

// Plaintext encrypted per gathering, at most: 16 full records.
constexpr size_t kTlsRecordPlain = 16 * 1024;
constexpr size_t kGatherRecords = 16;
constexpr size_t kGatherPlain = kGatherRecords * kTlsRecordPlain;

// Records a data connection sends are gathered in one buffer and leave in
// one write of many records: a system call per 16 KB record cost far more
// than its encryption. The caller hears of each record's plaintext as soon
// as the whole record is on the socket.
struct gathered_records {
    std::unique_ptr<char[]> buf;
    size_t cap = 0, len = 0, sent = 0;
    // Where each gathered record ends in buf and how much plaintext the
    // records up to it carry: a record wholly on the socket is counted at
    // once, however the rest of the batch fares.
    struct record_end {
        size_t cipher, plain;
    };
    record_end ends[kGatherRecords];
    size_t records = 0, done = 0; // records gathered; records counted to the caller
    size_t reported = 0;          // plaintext counted to the caller
    bool on = false; // the data connection's records go through here
    void clear() { len = sent = records = done = reported = 0; }
    void reset() {
        clear();
        on = false;
    }
    // Plaintext of the records wholly on the socket not yet counted to the
    // caller.
    size_t newly_sent() {
        while (done < records && ends[done].cipher <= sent) ++done;
        size_t plain = done ? ends[done - 1].plain : 0;
        size_t fresh = plain - reported;
        reported = plain;
        return fresh;
    }
};
gathered_records gathered;

int gather_write(BIO *, const char *data, size_t n, size_t *written) {
    gathered_records &g = gathered;
    if (g.len + n > g.cap) {
        size_t cap = std::max(g.len + n, kGatherPlain + kGatherPlain / 8);
        std::unique_ptr<char[]> bigger(new (std::nothrow) char[cap]);
        if (!bigger) return 0;
        if (g.len) memcpy(bigger.get(), g.buf.get(), g.len);
        g.buf = std::move(bigger);
        g.cap = cap;
    }
    memcpy(g.buf.get() + g.len, data, n);
    g.len += n;
    *written = n;
    return 1;
}

long gather_ctrl(BIO *, int cmd, long, void *) {
    switch (cmd) {
    case BIO_CTRL_FLUSH: return 1; // the caller writes the records out
    case BIO_CTRL_WPENDING: return static_cast<long>(gathered.len - gathered.sent);
    default: return 0;
    }
}

int gather_create(BIO *b) {
    BIO_set_init(b, 1);
    return 1;
}

BIO_METHOD *gather_method() {
    static BIO_METHOD *m = [] {
        BIO_METHOD *bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "korvex gathered records");
        if (bm) {
            BIO_meth_set_write_ex(bm, gather_write);
            BIO_meth_set_ctrl(bm, gather_ctrl);
            BIO_meth_set_create(bm, gather_create);
        }
        return bm;
    }();
    return m;
}

// Puts what is gathered on the socket, as far as it takes it: true when all
// of it went; false with errno otherwise (EAGAIN: full; EINTR: a signal
// came, and the caller looks at why before it waits again).
bool push_gathered(int fd) {
    gathered_records &g = gathered;
    while (g.sent < g.len) {
        ssize_t w = ::write(fd, g.buf.get() + g.sent, g.len - g.sent);
        if (w == 0) errno = EPIPE;
        if (w <= 0) return false;
        g.sent += static_cast<size_t>(w);
    }
    return true;
}

// The records of a data connection whose kernel does not encrypt them go
// through the gathering buffer from the first write on.
void start_gathering(tls_conn &c) {
    if (gathered.on || &c != &data_conn || BIO_get_ktls_send(SSL_get_wbio(c.ssl))) return;
    BIO_METHOD *m = gather_method();
    BIO *b = m ? BIO_new(m) : nullptr;
    if (!b) return; // one record per write, as without
    SSL_set0_wbio(c.ssl, b);
    gathered.on = true;
}

// The socket takes the records again. Records still gathered belong to a
// transfer that ended early (ABOR, a client that stopped reading): they are
// dropped, and so is the close_notify, which would follow a cut record and
// could only wait on a client that reads no more.
void stop_gathering(tls_conn &c) {
    if (!gathered.on || &c != &data_conn) return;
    if (gathered.sent < gathered.len) SSL_set_quiet_shutdown(c.ssl, 1);
    gathered.reset();
    BIO *sock = SSL_get_rbio(c.ssl);
    BIO_up_ref(sock);
    SSL_set0_wbio(c.ssl, sock);
}

tls_conn *lookup(int fd) {
    if (fd == 0 || fd == 1) return ctrl_conn.ssl ? &ctrl_conn : nullptr;
    if (data_conn.ssl && data_conn.fd == fd) return &data_conn;
    if (ctrl_conn.ssl && ctrl_conn.fd == fd) return &ctrl_conn;
    return nullptr;
}

void panic(int err, const char *where) {
    switch (err) {
    case SSL_ERROR_SSL: error_log("Panic: SSL_ERROR_SSL in %s!", where); break;
    case SSL_ERROR_WANT_READ: error_log("Panic: SSL_ERROR_WANT_READ in %s!", where); break;
    case SSL_ERROR_WANT_WRITE: error_log("Panic: SSL_ERROR_WANT_WRITE in %s!", where); break;
    case SSL_ERROR_WANT_X509_LOOKUP:
        error_log("Panic: SSL_ERROR_WANT_X509_LOOKUP in %s!", where);
        break;
    case SSL_ERROR_ZERO_RETURN: error_log("Panic: SSL_ERROR_ZERO_RETURN in %s!", where); break;
    case SSL_ERROR_WANT_CONNECT: error_log("Panic: SSL_ERROR_WANT_CONNECT in %s!", where); break;
    default: error_log("Panic: SSL_ERROR %d in %s!", err, where); break;
    }
}

// Keeps the newest resumable client session.
void remember_client_session(SSL *ssl) {
    SSL_SESSION *s = SSL_get1_session(ssl);
    if (!s) return;
    if (!SSL_SESSION_is_resumable(s) && client_session) {
        SSL_SESSION_free(s);
        return;
    }
    SSL_SESSION_free(client_session);
    client_session = s;
}

void close_tls_session(tls_conn &c) {
    if (!c.ssl) return;
    stop_gathering(c);
    if (c.client) remember_client_session(c.ssl);
    SSL_shutdown(c.ssl); // our close_notify; we do not wait for the peer's
    SSL_free(c.ssl);
    c = tls_conn();
}

// Waits until the handshake can go on; false when `until` passed first or
// an end was asked for.
bool handshake_wait(int fd, short events, wait_deadline until) {
    return bounded_wait(fd, events, until) == wait_result::ready;
}

// With `seconds` > 0 the descriptors are non-blocking and the handshake
// gives up (result 3) when it is not done in time. `wait`, when given, does
// the waiting in place of a plain poll and may give up earlier.
int handshake(tls_conn &rec, SSL_CTX *ctx, int fd, int wfd, bool server, int seconds = 0,
              tls_wait_fn wait = nullptr) {
    wait_deadline until = wait_deadline::in_ms(seconds * 1000L);
    if (!ctx) return 2;
    ERR_clear_error();
    SSL *ssl = SSL_new(ctx);
    if (!ssl) return 2;
    SSL_set_rfd(ssl, fd);
    SSL_set_wfd(ssl, wfd);
    if (!server && client_session) SSL_set_session(ssl, client_session);
    if (server && ctx != tls_context(kTlsCtrl)) tls_resume_as_ctrl(ssl);
    rec.ssl = ssl;
    rec.fd = fd;
    rec.client = !server;
    for (;;) {
        int r = server ? SSL_accept(ssl) : SSL_connect(ssl);
        if (r == 1) {
            if (!server) {
                last_reused = SSL_session_reused(ssl);
                remember_client_session(ssl);
            }
            return 0;
        }
        int e = SSL_get_error(ssl, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            int wait_fd = e == SSL_ERROR_WANT_READ ? fd : wfd;
            short events = e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
            if (seconds > 0 && !(wait ? wait(wait_fd, events, until.left_ms())
                                      : handshake_wait(wait_fd, events, until)))
                break;
            continue;
        }
        if (e == SSL_ERROR_SYSCALL && errno == EINTR && may_go_on()) continue;
        break;
    }
    SSL_free(ssl);
    rec = tls_conn();
    return 3;
}

// A data record still held by a connection that was never closed through
// tls_close is dropped before a new one takes its place.
void drop_stale_data() {
    if (!data_conn.ssl) return;
    gathered.reset();
    SSL_free(data_conn.ssl);
    data_conn = tls_conn();
}

} // namespace

int tls_accept_ctrl(int fd) {
    if (ctrl_conn.ssl) return 1;
    // A client that never starts (or never ends) its handshake must not hold
    // the process: the handshake gets the time left on the idle alarm, or 60
    // seconds before the first one, and then fails like any other failed
    // handshake, so the caller ends the session through the logout that
    // releases the online slot (an alarm before login would end the process
    // without it).
    unsigned left = alarm(0);
    alarm(left);
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int r = handshake(ctrl_conn, tls_context(kTlsCtrl), fd, fd == 0 ? 1 : fd, true,
                      left ? static_cast<int>(left) : 60);
    fcntl(fd, F_SETFL, flags);
    if (r == 0) {
        // Plain bytes read ahead of the handshake were sent before it and
        // must not be taken as protected commands.
        ctrl_tls_started();
        tls_on_ctrl = 1;
    }
    return r;
}

int tls_accept_ctrl() {
    int r = tls_accept_ctrl(0);
    if (r == 0) tls_on_data = 1; // implicit TLS protects the data connections too
    return r;
}

// A data handshake with a deadline runs on a non-blocking descriptor; the
// transfer gets it back as it was.
int data_handshake(SSL_CTX *ctx, int fd, bool server, int seconds, tls_wait_fn wait) {
    int flags = fcntl(fd, F_GETFL);
    if (seconds > 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int r = handshake(data_conn, ctx, fd, fd, server, seconds, wait);
    if (seconds > 0) fcntl(fd, F_SETFL, flags);
    return r;
}

int tls_accept_data(int fd, int direction, int seconds, tls_wait_fn wait) {
    if (tls_conn *c = lookup(fd); c && c->fd == fd) return 1;
    drop_stale_data();
    SSL_CTX *ctx = tls_context(direction == -1 ? kTlsDirlist : kTlsData);
    if (!ctx) return 2;
    // Session tickets sent after the handshake would wait unread at a client
    // that only sends (an upload); its close then resets the connection and
    // the end of the upload is lost. Such a connection gets none.
    size_t tickets = SSL_CTX_get_num_tickets(ctx);
    if (direction == 0) SSL_CTX_set_num_tickets(ctx, 0);
    int r = data_handshake(ctx, fd, true, seconds, wait);
    SSL_CTX_set_num_tickets(ctx, tickets);
    return r;
}

int tls_connect_data(int fd, int seconds, tls_wait_fn wait) {
    if (tls_conn *c = lookup(fd); c && c->fd == fd) return 1;
    drop_stale_data();
    last_reused = 0;
    return data_handshake(tls_context(kTlsData), fd, false, seconds, wait);
}

int tls_active(int fd) { return lookup(fd) ? 1 : 0; }

SSL_SESSION *tls_ctrl_session() { return ctrl_conn.ssl ? SSL_get_session(ctrl_conn.ssl) : nullptr; }

int tls_session_reused() { return last_reused; }

ssize_t tls_read(int fd, void *buf, size_t len) {
    tls_conn *c = lookup(fd);
    if (!c) return ::read(fd, buf, len);
    int n = len > INT_MAX ? INT_MAX : static_cast<int>(len);
    for (;;) {
        ERR_clear_error();
        int r = SSL_read(c->ssl, buf, n);
        if (r > 0) {
            // A read takes one record; the records already buffered (the data
            // context reads ahead) fill the rest of a large read, and a
            // partial one ends it when the socket has no more.
            int got = r;
            while (c == &data_conn && got < n && SSL_has_pending(c->ssl)) {
                r = SSL_read(c->ssl, static_cast<char *>(buf) + got, n - got);
                if (r <= 0) {
                    ERR_clear_error(); // the next read meets it again
                    break;
                }
                got += r;
            }
            return got;
        }
        int e = SSL_get_error(c->ssl, r);
        if (e == SSL_ERROR_WANT_READ) {
            // The time is up, or an end was asked for: the caller looks.
            wait_result w = bounded_wait(fd, POLLIN, wait_deadline::in_ms(kReadWaitMs));
            if (w == wait_result::ready) continue;
            errno = w == wait_result::failed ? errno : EINTR;
            return -1;
        }
        if (e == SSL_ERROR_SYSCALL) return r == 0 ? 0 : -1;
        if (e == SSL_ERROR_ZERO_RETURN) {
            // The peer's close_notify, or an unexpected end (see the context
            // options): either way a plain end of data, nothing to log.
            return 0;
        }
        panic(e, "tls_read()");
        return -1;
    }
}

ssize_t tls_write(int fd, const void *buf, size_t len) {
    if (len == 0) return 0;
    tls_conn *c = lookup(fd);
    if (!c) return ::write(fd, buf, len);
    start_gathering(*c);
    if (gathered.on && c == &data_conn) {
        // The records of an earlier call go first; the caller calls again
        // with the data after what it was told of, until they are out. A
        // record counts once it is wholly on the socket.
        gathered_records &g = gathered;
        if (g.len == 0) {
            g.clear();
            size_t plain = 0, want = std::min(len, kGatherPlain);
            // One record per call, so that its end in the buffer is known.
            while (plain < want) {
                ERR_clear_error();
                int r = SSL_write(c->ssl, static_cast<const char *>(buf) + plain,
                                  static_cast<int>(std::min(want - plain, kTlsRecordPlain)));
                if (r <= 0) {
                    int e = SSL_get_error(c->ssl, r);
                    if (e != SSL_ERROR_SYSCALL) panic(e, "tls_write()");
                    if (plain) break; // the records made so far go; the next call meets it again
                    return -1;
                }
                plain += static_cast<size_t>(r);
                g.ends[g.records++] = {g.len, plain};
            }
        }
        bool all = push_gathered(fd);
        int err = errno;
        size_t fresh = g.newly_sent();
        if (all) g.clear();
        if (fresh) return static_cast<ssize_t>(fresh);
        errno = err == EAGAIN || err == EWOULDBLOCK ? EINTR : err;
        return -1;
    }
    int n = len > INT_MAX ? INT_MAX : static_cast<int>(len);
    ERR_clear_error();
    int r = SSL_write(c->ssl, buf, n);
    if (r > 0) return r;
    int e = SSL_get_error(c->ssl, r);
    if (e == SSL_ERROR_SYSCALL) return -1;
    if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
        // A full socket buffer under a non-blocking transfer is normal: the
        // caller waits for the socket and calls again with the same data.
        errno = EINTR;
        return -1;
    }
    panic(e, "tls_write()");
    return -1;
}

int tls_kernel_send(int fd) {
    tls_conn *c = lookup(fd);
    return c && c == &data_conn && BIO_get_ktls_send(SSL_get_wbio(c->ssl)) ? 1 : 0;
}

long tls_sendfile(int fd, int file, off_t *offset, size_t count) {
    tls_conn *c = lookup(fd);
    if (!c || !tls_kernel_send(fd)) {
        errno = EINVAL;
        return -1;
    }
    ERR_clear_error();
    ossl_ssize_t n = SSL_sendfile(c->ssl, file, *offset, count, 0);
    if (n >= 0) { // 0: the end of the file, as sendfile(2) says it
        *offset += n;
        return static_cast<long>(n);
    }
    int e = SSL_get_error(c->ssl, static_cast<int>(n));
    if (e == SSL_ERROR_WANT_WRITE) errno = EAGAIN;
    else if (e != SSL_ERROR_SYSCALL) panic(e, "tls_sendfile()");
    return -1;
}

int tls_pending(int fd) {
    tls_conn *c = lookup(fd);
    return c ? SSL_pending(c->ssl) : 0;
}

int tls_close(int fd) {
    if (tls_conn *c = lookup(fd); c && c->fd == fd) close_tls_session(*c);
    return ::close(fd);
}

int tls_fclose(FILE *stream) {
    int fd = fileno(stream);
    if (tls_conn *c = lookup(fd); c && c->fd == fd) close_tls_session(*c);
    return fclose(stream);
}

void tls_shutdown() {
    close_tls_session(data_conn);
    close_tls_session(ctrl_conn);
}

void tls_cleanup() {
    tls_shutdown();
    tls_free_contexts();
    SSL_SESSION_free(client_session);
    client_session = nullptr;
}

// Standard-I/O style wrappers.

namespace {

// A control connection whose client stopped reading: every later write fails
// at once and the reader sees the end of the input.
bool ctrl_stalled;

// How long a control write may wait for the client to read: the idle
// time-out, and only a moment once the session is ending (the time-out's
// own 421 must not wait a second time-out).
int ctrl_write_budget_ms() {
    if (session_ending()) return kEndingWriteMs;
    return (timeout > 0 ? timeout : defaulttimeout > 0 ? defaulttimeout : 900) * 1000;
}

// Waits until the control connection takes more bytes; false when the
// deadline passed first. The send time-out bounds the write that follows,
// which may block although some room is free. An end asked for meanwhile
// leaves the write only a moment.
bool ctrl_writable(int fd, wait_deadline &until) {
    for (;;) {
        wait_result r = bounded_wait(fd, POLLOUT, until, session_ending() ? end_policy::settle : end_policy::hear);
        if (r == wait_result::ended) {
            until = until.within(kEndingWriteMs);
            continue;
        }
        if (r == wait_result::timed_out) return false;
        // Ready, or a failed wait: the write reports.
        long left = std::max(1, until.left_ms());
        struct timeval tv {left / 1000, static_cast<suseconds_t>((left % 1000) * 1000)};
        (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        return true;
    }
}

// The wait for room on a data connection, installed by the transfer layer
// (it also answers ABOR meanwhile); without it, a wait of its own.
tls_wait_fn data_wait;

bool data_writable(int fd) {
    constexpr int kDataWriteMs = 120 * 1000; // as a transfer's
    if (data_wait) return data_wait(fd, POLLOUT, kDataWriteMs);
    wait_result r = bounded_wait(fd, POLLOUT, wait_deadline::in_ms(kDataWriteMs));
    if (r == wait_result::ready) return true;
    errno = r == wait_result::timed_out ? ETIMEDOUT : EINTR;
    return false;
}

} // namespace

bool tls_ctrl_stalled() { return ctrl_stalled; }

long tls_write_all(int fd, const void *buf, size_t len) {
    const char *p = static_cast<const char *>(buf);
    size_t done = 0;
    bool ctrl = fd == 0 || fd == 1;
    if (ctrl && ctrl_stalled) return -1;
    if (ctrl && lock_holds() > 0) error_log("Err: a write to the client while a lock is held");
    wait_deadline deadline = wait_deadline::in_ms(ctrl ? ctrl_write_budget_ms() : 0);
    while (done < len) {
        if (ctrl && !ctrl_writable(1, deadline)) {
            ctrl_stalled = true;
            return -1;
        }
        ssize_t w = tls_write(fd, p + done, len - done);
        if (w < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A data connection (a listing) waits for room as a transfer
            // does: bounded, and an end asked for stops it.
            if (!ctrl && !data_writable(fd)) return -1;
            continue;
        }
        if (w <= 0) return -1;
        done += static_cast<size_t>(w);
    }
    return static_cast<long>(done);
}

void tls_set_data_wait(tls_wait_fn wait) { data_wait = wait; }

static int write_loop(int fd, const char *p, size_t n) { return static_cast<int>(tls_write_all(fd, p, n)); }

int tls_fputc(int c, FILE *stream) {
    int fd = fileno(stream);
    if (!lookup(fd)) return fputc(c, stream);
    char ch = static_cast<char>(c);
    return write_loop(fd, &ch, 1) == 1 ? static_cast<unsigned char>(ch) : EOF;
}

int tls_fgetc(FILE *stream) {
    int fd = fileno(stream);
    if (!lookup(fd)) return fgetc(stream);
    unsigned char ch;
    for (;;) {
        ssize_t r = tls_read(fd, &ch, 1);
        if (r == 1) return ch;
        if (r < 0 && errno == EINTR && may_go_on()) continue;
        return EOF;
    }
}

int tls_vfprintf(FILE *stream, const char *fmt, va_list ap) {
    int fd = fileno(stream);
    if (!lookup(fd)) return vfprintf(stream, fmt, ap);
    va_list ap2;
    va_copy(ap2, ap);
    int n = vsnprintf(nullptr, 0, fmt, ap2);
    va_end(ap2);
    if (n < 0) return -1;
    std::string s(static_cast<size_t>(n), '\0');
    vsnprintf(s.data(), s.size() + 1, fmt, ap);
    return write_loop(fd, s.data(), s.size());
}

int tls_fprintf(FILE *stream, const char *fmt, ...) {
    int fd = fileno(stream);
    va_list ap;
    va_start(ap, fmt);
    int r;
    if (!lookup(fd)) {
        r = vfprintf(stream, fmt, ap);
    } else {
        char text[1024];
        int n = vsnprintf(text, sizeof text, fmt, ap);
        r = n < 0 ? -1 : write_loop(fd, text, strnlen(text, sizeof text));
    }
    va_end(ap);
    return r;
}

int tls_printf(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = tls_vfprintf(stdout, fmt, ap);
    va_end(ap);
    return r;
}

int tls_fflush(FILE *stream) { return stream && lookup(fileno(stream)) ? 0 : fflush(stream); }
