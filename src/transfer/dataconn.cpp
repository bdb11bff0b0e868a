#include "transfer/dataconn.h"

#include "accounts/rights.h"
#include "accounts/userrec.h"
#include "process/bounded_wait.h"
#include "process/config.h"
#include "process/log.h"
#include "process/signals.h"
#include "process/startup.h"
#include "process/strnames.h"
#include "process/sys/unique_fd.h"
#include "process/util.h"
#include "session/access.h"
#include "session/ident.h"
#include "session/session.h"
#include "transfer/dataport.h"
#include "transfer/oob.h"
#include "transfer/pasvaddr.h"
#include "wire/reply.h"
#include "wire/tls.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <strings.h>
#include <unistd.h>

int pdata = -1;
int usedefault = 1;
struct sockaddr_in data_dest, data_source;
struct sockaddr_in6 data_dest6, data_source6;
int use_data6;
int pdata_tls;
int sscn_on;
int epsv_all;
int swaitmax = 10, swaitint = 1;

void send_pending_notice(int code) {
    if (!xfer.notice) return;
    int saved = errno; // the reply that follows may be an error reply
    stringreply(code, xfer.notice, 1, xfer.notice_arg.c_str());
    xfer.notice = 0;
    errno = saved;
}

static int pasv_tries, active_tries;

// Bounds of the waits for a data connection.
constexpr int kConnectWaitSeconds = 60;
constexpr int kMaxBindAttempts = 300;
constexpr int kMaxAddrInUseRetries = 10;
constexpr int kLingerSeconds = 5;

int control_family() {
    const struct sockaddr *c = reinterpret_cast<const struct sockaddr *>(&ctrl_addr);
    if (c->sa_family != AF_INET6) return 1;
    return IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const struct sockaddr_in6 *>(c)->sin6_addr) ? 1 : 2;
}

// The control connection's local IPv6 address (with its scope, for a
// link-local one); only asked for on an IPv6 control connection.
static struct sockaddr_in6 ctrl_v6() {
    struct sockaddr_in6 a = *reinterpret_cast<const struct sockaddr_in6 *>(&ctrl_addr);
    a.sin6_port = 0;
    a.sin6_flowinfo = 0;
    return a;
}

// The control connection's local IPv4 address (or the IPv4 address behind an
// IPv4-mapped one); only asked for on an IPv4 control connection.
static struct in_addr ctrl_v4() {
    struct in_addr a{};
    a.s_addr = htonl(INADDR_ANY);
    const struct sockaddr *c = reinterpret_cast<const struct sockaddr *>(&ctrl_addr);
    if (c->sa_family == AF_INET) return reinterpret_cast<const struct sockaddr_in *>(c)->sin_addr;
    if (c->sa_family == AF_INET6) {
        const struct in6_addr& v6 = reinterpret_cast<const struct sockaddr_in6 *>(c)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&v6)) memcpy(&a.s_addr, v6.s6_addr + 12, 4);
    }
    return a;
}

static void set_port(struct sockaddr *a, unsigned p) {
    if (a->sa_family == AF_INET) reinterpret_cast<struct sockaddr_in *>(a)->sin_port = htons(static_cast<uint16_t>(p));
    else reinterpret_cast<struct sockaddr_in6 *>(a)->sin6_port = htons(static_cast<uint16_t>(p));
}

// Tries ports inside the ranges, as root (ranges may hold low ports): sets
// the port of `a` and calls `attempt`, which answers 0 or -1 with errno.
// 0, or -1 with errno; a port in use (EADDRINUSE) is tried again with the
// next port, up to kMaxBindAttempts times.
static int bind_in_range(struct sockaddr *a, const port_range *ranges, int *index, int *tries, bool passive_side,
                         const std::function<int()> &attempt) {
    int rc = -1, attempts = 0, err = 0;
    {
        root_section root;
        do {
            set_port(a, next_port(ranges, *index, tries, random()));
            errno = 0;
            rc = attempt();
            err = errno;
            ++attempts;
            after_bind_attempt(ranges, index, tries);
        } while (rc < 0 && err == EADDRINUSE && attempts < kMaxBindAttempts);
    }
    if (rc < 0 && attempts >= kMaxBindAttempts) {
        bool ranged = ranges[0].low != 0;
        if (passive_side)
            error_log("%s: aborting after %d unsuccessful passive bind retries.%s", uf.name,
                   kMaxBindAttempts, ranged ? " You may have too few ports in pasv_ports." : "");
        else
            error_log("%s: aborting after %d unsuccessful active bind retries.%s", uf.name,
                   kMaxBindAttempts, ranged ? " You may have too few ports in active_ports." : "");
    }
    errno = err;
    return rc;
}

int passive(int tls_client, int family, int extended) {
    if (pdata >= 0) {
        ::close(pdata);
        pdata = -1;
    }
    if (!logged_in) {
        stringreply(530, str::login_user_first, 0);
        return 1;
    }
    // A listener of the other family would have no address of the control
    // connection to bind: an IPv4 one on an IPv6 connection listened on
    // every IPv4 interface, for whoever connected first.
    if (family != control_family()) {
        errno = EAFNOSUPPORT;
        perror_reply(425, "Can't open passive connection");
        return 1;
    }
    bool v6 = family == 2;
    pdata_tls = tls_client;
    struct sockaddr_storage bound{};
    socklen_t len;
    if (v6) {
        struct sockaddr_in6 *b = reinterpret_cast<struct sockaddr_in6 *>(&bound);
        *b = ctrl_v6();
        const pasv_addr_entry& e = pasv_addr6.current();
        if (!e.nat && !e.addr.empty() && inet_pton(AF_INET6, e.addr.c_str(), &b->sin6_addr) != 1) {
            errno = EINVAL;
            perror_reply(425, "Can't open passive connection");
            return 1;
        }
        len = sizeof(struct sockaddr_in6);
    } else {
        struct sockaddr_in *b = reinterpret_cast<struct sockaddr_in *>(&bound);
        b->sin_family = AF_INET;
        b->sin_addr = ctrl_v4();
        const pasv_addr_entry& e = pasv_addr.current();
        if (!e.nat && !e.addr.empty()) inet_pton(AF_INET, e.addr.c_str(), &b->sin_addr);
        len = sizeof(struct sockaddr_in);
    }
    struct sockaddr *sa = reinterpret_cast<struct sockaddr *>(&bound);
    kv::unique_fd fd;
    // A fresh socket for every port: the bound one cannot move. With
    // SO_REUSEADDR a port that another session has bound but not yet
    // listened on binds here too, and only listen() finds the clash.
    auto listen_here = [&]() {
        fd.reset(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd.ok()) return -1;
        // The port of a finished transfer waits in TIME-WAIT; without this a
        // small pasv_ports range runs dry after a burst of transfers.
        int on = 1;
        (void)setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(fd.get(), sa, len) < 0) return -1;
        kv_set_proto_options(fd.get(), 0, 1);
        return ::listen(fd.get(), 1);
    };
    if (bind_in_range(sa, pasv_ports, &pasv_port_index, &pasv_tries, true, listen_here) < 0 ||
        ::getsockname(fd.get(), sa, &len) < 0) {
        perror_reply(425, "Can't open passive connection");
        return 1;
    }
    unsigned p = addr_port(sa);
    if (v6) {
        if (rfc2428response) reply(229, "Entering Extended Passive Mode (|||%u|)", p);
        else {
            const pasv_addr_entry& e = pasv_addr6.current();
            reply(229, "Entering Extended Passive Mode (|%d|%s|%u|)", 2, e.addr.empty() ? addr_text(sa).c_str()
                                                                                         : e.addr.c_str(), p);
        }
        pasv_addr6.advance();
    } else {
        struct in_addr shown = reinterpret_cast<struct sockaddr_in *>(sa)->sin_addr;
        const pasv_addr_entry& e = pasv_addr.current();
        if (!e.addr.empty()) inet_pton(AF_INET, e.addr.c_str(), &shown);
        const unsigned char *b = reinterpret_cast<const unsigned char *>(&shown.s_addr);
        if (!extended)
            stringreply(227, str::passive_mode, 0, int{b[0]}, int{b[1]}, int{b[2]}, int{b[3]}, static_cast<int>(p >> 8),
                        static_cast<int>(p & 0xff));
        else if (rfc2428response) reply(229, "Entering Extended Passive Mode (|||%u|)", p);
        else reply(229, "Entering Extended Passive Mode (|%d|%d.%d.%d.%d|%u|)", 1, b[0], b[1], b[2], b[3], p);
        pasv_addr.advance();
    }
    pdata = fd.release();
    return 0;
}

int getdatasock(const char *) {
    if (data >= 0) return data;
    struct sockaddr_storage src{};
    socklen_t len;
    if (use_data6) {
        struct sockaddr_in6 *s = reinterpret_cast<struct sockaddr_in6 *>(&src);
        s->sin6_family = AF_INET6;
        s->sin6_addr = in6addr_any; // the kernel picks the source that routes to the client
        const struct sockaddr *c = reinterpret_cast<const struct sockaddr *>(&ctrl_addr);
        if (c->sa_family == AF_INET6 &&
            !IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const struct sockaddr_in6 *>(c)->sin6_addr))
            s->sin6_addr = reinterpret_cast<const struct sockaddr_in6 *>(c)->sin6_addr;
        const pasv_addr_entry& e = active_addr6.current();
        if (!e.addr.empty()) inet_pton(AF_INET6, e.addr.c_str(), &s->sin6_addr);
        len = sizeof(struct sockaddr_in6);
        data_source6 = *s;
    } else {
        struct sockaddr_in *s = reinterpret_cast<struct sockaddr_in *>(&src);
        s->sin_family = AF_INET;
        s->sin_addr = ctrl_v4();
        const pasv_addr_entry& e = active_addr.current();
        if (!e.addr.empty()) inet_pton(AF_INET, e.addr.c_str(), &s->sin_addr);
        len = sizeof(struct sockaddr_in);
        data_source = *s;
    }
    kv::unique_fd fd;
    {
        root_section root;
        fd.reset(::socket(use_data6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    }
    if (!fd.ok()) return -1;
    int on = 1;
    (void)setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr *sa = reinterpret_cast<struct sockaddr *>(&src);
    auto bind_here = [&]() { return ::bind(fd.get(), sa, len); };
    if (bind_in_range(sa, active_ports, &active_port_index, &active_tries, false, bind_here) < 0) {
        if (use_data6) data_source6 = *reinterpret_cast<struct sockaddr_in6 *>(sa);
        else data_source = *reinterpret_cast<struct sockaddr_in *>(sa);
        return -1; // unique_fd keeps errno across the close
    }
    kv_set_proto_options(fd.get(), 0, 1);
    return fd.release();
}

int check_fxp(int code, const struct sockaddr *peer, int direction) {
    if (direction == -1) return 0;
    if (same_host(peer, reinterpret_cast<const struct sockaddr *>(&his_addr))) return 0;
    std::string text = addr_text(peer);
    if (bncused && text == remoteip) return 0;
    acl_entry *cur = nullptr;
    acl_entry *rule = nullptr;
    while (acl_entry *e = getaclentry("allow_fxp", &cur)) {
        if (!acl_arg(e, 3)) return 0;
        if (has_access("allow_fxp", 1, 3, e)) {
            rule = e;
            break;
        }
    }
    if (!rule) return 0;
    bool download = direction == 1;
    const char *log = acl_arg(rule, 2);
    if (log && !strcasecmp(log, "yes"))
        kv_log(2, "sysop.log", "'%s' attempting %s a foreign address %s", uf.name,
               download ? "download to" : "upload from", text.c_str());
    const char *allow = acl_arg(rule, download ? 0 : 1);
    if (allow && !strcasecmp(allow, "no")) {
        send_pending_notice(code);
        stringreply(code, str::fxp_refused, 0, download ? "to" : "from");
        return 1;
    }
    return 0;
}

// Waits until fd is ready for `events`, answering commands on the control
// connection meanwhile; an end asked for ends the session (or, in a file
// transfer, the wait). 1 ready; 0 after `ms` milliseconds (errno
// ETIMEDOUT), an ABOR (xfer.aborted set) or an end (errno EINTR).
static int wait_ready_ms(int fd, short events, long ms) {
    wait_deadline until = wait_deadline::in_ms(ms);
    for (wait_result r = wait_result::ready;;) {
        // First the command: an ABOR sent right behind STOR may already sit
        // in the reader's buffer, where no poll of the socket sees it.
        int cmd = check_for_cmd();
        if (xfer.aborted) return 0;
        if (cmd == 2 || (r == wait_result::ended && !end_pending())) {
            errno = EINTR;
            return 0;
        }
        struct pollfd p[2] = {{fd, events, 0}, {0, POLLIN | POLLPRI, 0}};
        r = bounded_wait_any(p, 2, until);
        if (r == wait_result::ready && p[0].revents) return 1;
        if (r == wait_result::timed_out || r == wait_result::failed) {
            errno = ETIMEDOUT;
            return 0;
        }
    }
}

static int wait_ready(int fd, short events, int seconds) { return wait_ready_ms(fd, events, seconds * 1000L); }

// The data handshake waits like the connection before it: a client that
// never starts TLS there gets swaitmax seconds, and ABOR, STAT and NOOP are
// answered meanwhile. So does a listing's write for room.
static bool data_ready_wait(int fd, short events, int ms) { return wait_ready_ms(fd, events, ms) == 1; }

// The client's connection to the passive socket, or -1.
static int accept_passive(struct sockaddr_storage *peer) {
    while (wait_ready(pdata, POLLIN, swaitmax)) {
        socklen_t len = sizeof *peer;
        int fd = ::accept4(pdata, reinterpret_cast<struct sockaddr *>(peer), &len, SOCK_CLOEXEC);
        if (fd >= 0) return fd;
        if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) return -1;
    }
    return -1;
}

// Connects fd to dest within kConnectWaitSeconds. 0, or -1 with errno.
static int connect_active(int fd, const struct sockaddr *dest, socklen_t len) {
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int rc = ::connect(fd, dest, len);
    if (rc < 0 && errno != EINPROGRESS && errno != EINTR) return -1;
    if (rc < 0) {
        if (!wait_ready(fd, POLLOUT, kConnectWaitSeconds)) return -1;
        int err = 0;
        socklen_t elen = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen);
        if (err) {
            errno = err;
            return -1;
        }
    }
    fcntl(fd, F_SETFL, flags);
    return 0;
}

static int open_passive(int direction) {
    struct sockaddr_storage peer{};
    int fd = accept_passive(&peer);
    if (fd < 0) {
        if (!xfer.aborted) {
            send_pending_notice(425);
            stringreply(425, str::data_conn_timeout, 0);
        }
        ::close(pdata);
        pdata = -1;
        return -1;
    }
    if (check_fxp(425, reinterpret_cast<struct sockaddr *>(&peer), direction)) {
        ::close(fd);
        ::close(pdata);
        pdata = -1;
        return -1;
    }
    ::close(pdata);
    pdata = fd;
    kv_set_proto_options(fd, 0, 1); // not every option passes from the listener to the accepted socket
    return fd;
}

static int open_active(int direction) {
    struct sockaddr_storage dest{};
    socklen_t len;
    if (usedefault) {
        memcpy(&dest, &his_addr, sizeof dest);
        use_data6 = his_addr.ss_family == AF_INET6 &&
                    !IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<struct sockaddr_in6 *>(&his_addr)->sin6_addr);
        if (!use_data6 && his_addr.ss_family == AF_INET6) {
            // An IPv4 client seen through an IPv6 socket: connect over IPv4.
            struct sockaddr_in v4{};
            v4.sin_family = AF_INET;
            memcpy(&v4.sin_addr, reinterpret_cast<struct sockaddr_in6 *>(&his_addr)->sin6_addr.s6_addr + 12, 4);
            v4.sin_port = reinterpret_cast<struct sockaddr_in6 *>(&his_addr)->sin6_port;
            memset(&dest, 0, sizeof dest);
            memcpy(&dest, &v4, sizeof v4);
        }
    } else if (use_data6) {
        memcpy(&dest, &data_dest6, sizeof data_dest6);
    } else {
        memcpy(&dest, &data_dest, sizeof data_dest);
    }
    len = use_data6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
    const struct sockaddr *d = reinterpret_cast<const struct sockaddr *>(&dest);
    if (check_fxp(500, d, direction)) return -1;
    unsigned p = addr_port(d);
    if (p < 1024) {
        // Privileged ports of any host are refused: they are how a bounce
        // attack reaches other services.
        if (p != 0)
            kv_log(2, "sysop.log", "'%s' attempting a data connection to the privileged port %u of %s", uf.name, p,
                   addr_text(d).c_str());
        send_pending_notice(500);
        stringreply(500, str::port_refused, 0);
        return -1;
    }
    usedefault = 1;
    for (int retry = 0;; ++retry) {
        int fd = getdatasock("w");
        if (fd < 0) {
            std::string src = use_data6 ? addr_text(reinterpret_cast<struct sockaddr *>(&data_source6))
                                        : addr_text(reinterpret_cast<struct sockaddr *>(&data_source));
            unsigned sport = use_data6 ? ntohs(data_source6.sin6_port) : ntohs(data_source.sin_port);
            send_pending_notice(425);
            stringreply(425, str::data_socket_failed, 0, src.c_str(), static_cast<int>(sport), strerror(errno));
            return -1;
        }
        data = fd;
        if (connect_active(fd, d, len) == 0) break;
        int err = errno;
        ::close(fd);
        data = -1;
        if (xfer.aborted) return -1;
        if (err == EADDRINUSE && retry < kMaxAddrInUseRetries &&
            bounded_pause(wait_deadline::in_ms(swaitint * 1000L)) == wait_result::ready)
            continue;
        errno = err;
        send_pending_notice(425);
        perror_reply(425, "Can't build data connection");
        return -1;
    }
    if (use_data6) active_addr6.advance();
    else active_addr.advance();
    return data;
}

int dataconn(const char *name, int64_t size, const char *, int direction) {
    give_back_locks_before_waiting("a data connection");
    xfer.file_size = size;
    xfer.byte_count = 0;
    xfer.aborted = 0;
    std::string sizetext = size >= 0 ? strprintf(" (%llu bytes)", static_cast<unsigned long long>(size)) : "";
    if (pdata < 0 && data >= 0) {
        send_pending_notice(125);
        stringreply(125, str::data_conn_already_open, 0, name, sizetext.c_str());
        usedefault = 1;
        return data;
    }
    bool was_passive = pdata >= 0;
    int fd = was_passive ? open_passive(direction) : open_active(direction);
    if (fd < 0) return -1;
    send_pending_notice(150);
    if (tls_on_data)
        reply(150, "Opening !B%s!0 mode data connection for !H%s!0%s using SSL/TLS.", type == TYPE_A ? "ASCII" : "BINARY",
              name, sizetext.c_str());
    else
        stringreply(150, str::data_conn_opening, 0, type == TYPE_A ? "ASCII" : "BINARY", name, sizetext.c_str());
    if (!tls_on_data) {
        if (has_access(direction == -1 ? "denydiruncrypted" : "denydatauncrypted", 1, 0, nullptr)) {
            stringreply(522, str::plain_data_refused, 0);
            dataconn_close(fd);
            return -1;
        }
        return fd;
    }
    bool client_role = (was_passive && pdata_tls) || (sscn_on && direction != -1);
    int rc = client_role ? tls_connect_data(fd, swaitmax, data_ready_wait)
                         : tls_accept_data(fd, direction, swaitmax, data_ready_wait);
    if (rc != 0 && xfer.aborted) {
        dataconn_close(fd); // ABOR during the handshake: 426 and 226 went out
        return -1;
    }
    if (rc != 0) {
        perror_reply(435, client_role ? "Failed TLS negotiation on data channel (using SSL_connect()), disconnected"
                                      : "Failed TLS negotiation on data channel (using SSL_accept()), disconnected");
        dataconn_close(fd);
        return -1;
    }
    return fd;
}

// Ends a TLS data connection without losing its tail. Closing a socket that
// the peer still sends to (a TLS server sends session tickets after the
// handshake when we are its client; a client answers close_notify) makes the
// kernel answer with a reset, and a reset throws away whatever the peer had
// not read yet. So: close_notify, then our FIN, then wait (bounded) for the
// peer to close its side before the descriptor goes.
// A session that ends does not linger: what cannot go at once is dropped.
static void tls_lingering_close(int fd) {
    if (session_ending()) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        tls_close(fd);
        return;
    }
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK); // close_notify must not be dropped on a full buffer
    struct timeval tv{swaitmax, 0};
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int keep = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    tls_close(fd);
    if (keep < 0) return;
    ::shutdown(keep, SHUT_WR);
    wait_deadline until = wait_deadline::in_ms(kLingerSeconds * 1000L);
    char sink[4096];
    while (bounded_wait(keep, POLLIN, until) == wait_result::ready) {
        ssize_t r = ::recv(keep, sink, sizeof sink, MSG_DONTWAIT);
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) break; // the peer is done
    }
    ::close(keep);
}

namespace {
// A listing's writes wait for room as the handshake does (wire/tls.h).
const bool s_data_wait_installed = (tls_set_data_wait(data_ready_wait), true);
} // namespace

void dataconn_close(int fd) {
    if (fd >= 0) {
        if (tls_active(fd)) tls_lingering_close(fd);
        else ::close(fd);
    }
    data = pdata = -1;
}
