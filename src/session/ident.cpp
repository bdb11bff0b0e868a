// Client identification at start-up: the RFC 1413 ident query and the
// bouncer handshake. Both decide the ident@address that the user masks are
// matched against, so a failure here must degrade to "*", never to a guess.
#include "session/ident.h"

#include "process/bounded_wait.h"
#include "process/config.h"
#include "process/globals.h"
#include "process/log.h"
#include "process/sys/unique_fd.h"
#include "process/util.h"
#include "session/session.h"
#include "wire/ctrlio.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <unistd.h>

int bncused;
char bnchost[64];
int rfc931_timeout = 2;

namespace {

using clock_type = std::chrono::steady_clock;

// IPv4-mapped IPv6 addresses (::ffff:a.b.c.d) become plain IPv4 addresses.
sockaddr_storage unmapped(const sockaddr_storage &sa) {
    sockaddr_storage out = sa;
    if (sa.ss_family != AF_INET6) return out;
    const auto *s6 = reinterpret_cast<const sockaddr_in6 *>(&sa);
    if (!IN6_IS_ADDR_V4MAPPED(&s6->sin6_addr)) return out;
    sockaddr_in s4{};
    s4.sin_family = AF_INET;
    s4.sin_port = s6->sin6_port;
    memcpy(&s4.sin_addr, &s6->sin6_addr.s6_addr[12], 4);
    out = sockaddr_storage{};
    memcpy(&out, &s4, sizeof s4);
    return out;
}

unsigned port_of(const sockaddr_storage &sa) {
    if (sa.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in *>(&sa)->sin_port);
    if (sa.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6 *>(&sa)->sin6_port);
    return 0;
}

void set_port(sockaddr_storage &sa, unsigned port) {
    if (sa.ss_family == AF_INET) reinterpret_cast<sockaddr_in *>(&sa)->sin_port = htons(static_cast<uint16_t>(port));
    else if (sa.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6 *>(&sa)->sin6_port = htons(static_cast<uint16_t>(port));
}

socklen_t len_of(const sockaddr_storage &sa) {
    return sa.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// Milliseconds left until the deadline, at least 0.
int ms_left(clock_type::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// False once the deadline passed or an end was asked for: the lookup then
// answers as one that got nothing.
bool wait_for(int fd, short events, clock_type::time_point deadline) {
    return bounded_wait(fd, events, wait_deadline::in_ms(ms_left(deadline))) == wait_result::ready;
}

// bind then connect on a non-blocking socket; the connect is finished
// within the deadline.
bool bind_connect(int fd, const sockaddr_storage &local, const sockaddr_storage &remote,
                  clock_type::time_point deadline) {
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&local), len_of(local)) != 0) return false;
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&remote), len_of(remote)) == 0) return true;
    if (errno != EINPROGRESS) return false;
    if (!wait_for(fd, POLLOUT, deadline)) return false;
    int err = 0;
    socklen_t n = sizeof err;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &n) == 0 && err == 0;
}

bool is_dotted_ipv4(const char *s) {
    in_addr a;
    return inet_pton(AF_INET, s, &a) == 1;
}

// The bouncer's first line gets what a client gets before its first
// command: 60 seconds, or the site's idle limit (-t) when that is shorter.
int idnt_wait_seconds() { return timeout > 0 && timeout < 60 ? timeout : 60; }

// First line of the control connection, at most 511 bytes with its line
// feed. Nothing after the line is taken from the connection's buffer. False
// when the deadline passed before the line was complete.
bool read_first_line(char *buf, size_t size, clock_type::time_point deadline) {
    size_t n = 0;
    bool in_time = true;
    while (n + 1 < size) {
        if (ctrl_pending() == 0 && !wait_for(0, POLLIN, deadline)) {
            in_time = false;
            break;
        }
        int c = ctrl_getc();
        if (c < 0) break;
        buf[n++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    buf[n] = 0;
    return in_time;
}

size_t count_of(const char *s, char c) {
    size_t n = 0;
    for (; *s; ++s) n += *s == c;
    return n;
}

bool local_is_loopback_one() {
    sockaddr_storage l = unmapped(ctrl_addr);
    if (l.ss_family != AF_INET) return false;
    return reinterpret_cast<const sockaddr_in *>(&l)->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
}

// Whether the peer is one of the hosts of the first bouncer_ip line.
bool from_bouncer() {
    acl_entry *cursor = nullptr;
    acl_entry *e = getaclentry("bouncer_ip", &cursor);
    if (!e) return false;
    for (int i = 0; i < ACL_MAX_ARGS && e->arg[i]; ++i) {
        const char *name = e->arg[i];
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo *res = nullptr;
        if (getaddrinfo(name, nullptr, &hints, &res) != 0 || !res) {
            error_log("Can't resolve '%s' from the bouncer_ip line", name);
            continue;
        }
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr, text, sizeof text);
        freeaddrinfo(res);
        if (strcmp(text, remoteip) == 0) return true;
    }
    return false;
}

void ident_query() {
    if (!get_ident) {
        kv_strncpy(authuser, "*", sizeof authuser);
        return;
    }
    std::string who = rfc931(his_addr, ctrl_addr);
    if (strcasecmp(who.c_str(), "UNKNOWN") == 0) {
        kv_strncpy(authuser, "*", sizeof authuser);
    } else {
        // The client's own text, bound for login.log, the xferlog and the
        // online table: no control characters.
        kv_strncpy(authuser, printable(who).c_str(), sizeof authuser);
        ++authenticated;
    }
}

} // namespace

int kv_reverse_lookup(const char *ip, char *out, size_t n, int retries) {
    sockaddr_storage sa{};
    auto *s4 = reinterpret_cast<sockaddr_in *>(&sa);
    auto *s6 = reinterpret_cast<sockaddr_in6 *>(&sa);
    bool parsed = false;
    if (inet_pton(AF_INET, ip, &s4->sin_addr) == 1) {
        sa.ss_family = AF_INET;
        parsed = true;
    } else if (inet_pton(AF_INET6, ip, &s6->sin6_addr) == 1) {
        sa.ss_family = AF_INET6;
        parsed = true;
    }
    if (parsed) {
        char host[NI_MAXHOST];
        for (int tries = 0;; ++tries) {
            int r = getnameinfo(reinterpret_cast<sockaddr *>(&sa), len_of(sa), host, sizeof host, nullptr, 0,
                                NI_NAMEREQD);
            if (r == 0) {
                kv_strncpy(out, host, n);
                return 0;
            }
            if (r != EAI_AGAIN || tries >= retries) break;
            if (bounded_pause(wait_deadline::in_ms(3000)) != wait_result::ready) break;
        }
    }
    kv_strncpy(out, ip, n);
    return -1;
}

std::string rfc931_parse(const char *line, unsigned peer_port, unsigned local_port) {
    unsigned rport = 0, lport = 0;
    char user[256] = "";
    if (sscanf(line, "%u , %u : USERID :%*[^:]:%255s", &rport, &lport, user) != 3) return "UNKNOWN";
    if (rport != peer_port || lport != local_port) return "UNKNOWN";
    if (char *cr = strchr(user, '\r')) *cr = 0;
    if (!user[0]) return "UNKNOWN";
    return user;
}

std::string rfc931(const sockaddr_storage &peer, const sockaddr_storage &local, int port, int seconds) {
    const std::string unknown = "UNKNOWN";
    sockaddr_storage remote = unmapped(peer);
    sockaddr_storage here = unmapped(local);
    if (remote.ss_family != here.ss_family || (remote.ss_family != AF_INET && remote.ss_family != AF_INET6))
        return unknown;
    auto deadline = clock_type::now() + std::chrono::seconds(seconds);
    kv::unique_fd fd(::socket(remote.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.ok()) return unknown;

    unsigned peer_port = port_of(remote), local_port = port_of(here);
    set_port(here, 0);
    set_port(remote, static_cast<unsigned>(port));
    if (!bind_connect(fd.get(), here, remote, deadline)) return unknown;

    char request[32];
    int len = snprintf(request, sizeof request, "%u,%u\r\n", peer_port, local_port);
    for (int sent = 0; sent < len;) {
        if (!wait_for(fd.get(), POLLOUT, deadline)) return unknown;
        ssize_t w = ::send(fd.get(), request + sent, static_cast<size_t>(len - sent), MSG_NOSIGNAL);
        if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (w <= 0) return unknown;
        sent += static_cast<int>(w);
    }

    // One reply line of at most 511 characters; a reply that ends without
    // its line feed still counts, as long as something arrived.
    char reply_line[512];
    size_t got = 0;
    while (got + 1 < sizeof reply_line) {
        if (!wait_for(fd.get(), POLLIN, deadline)) return unknown;
        ssize_t r = ::recv(fd.get(), reply_line + got, sizeof reply_line - 1 - got, 0);
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (r < 0) return unknown;
        if (r == 0) break;
        got += static_cast<size_t>(r);
        if (memchr(reply_line, '\n', got)) break;
    }
    if (got == 0) return unknown;
    reply_line[got] = 0;
    if (char *nl = strchr(reply_line, '\n')) nl[1] = 0;
    return rfc931_parse(reply_line, peer_port, local_port);
}

idnt_fields parse_idnt(const char *payload) {
    idnt_fields f;
    const char *at = strrchr(payload, '@');
    if (!at) return f;
    f.ident.assign(payload, static_cast<size_t>(at - payload));
    // The host part is looked for after the address only: a ':' inside the
    // ident must not turn "ident@ip" into a host name.
    const char *addr = at + 1;
    f.ip.assign(addr, strnlen(addr, 16));
    if (size_t c = f.ip.rfind(':'); c != std::string::npos) f.ip.resize(c);
    if (const char *colon = strrchr(addr, ':')) {
        f.host.assign(colon + 1, strnlen(colon + 1, 63));
        f.host_is_name = !is_dotted_ipv4(f.host.c_str());
    }
    return f;
}

idnt_check check_idnt_line(const char *text, std::string& payload) {
    std::string line(text);
    if (line.size() < 6 || line.compare(0, 5, "IDNT ") != 0) return idnt_check::not_idnt;
    // Only a real line end is removed: a line cut short keeps its last byte.
    if (line.back() == '\n') {
        line.pop_back();
        if (!line.empty() && line.back() == '\r') line.pop_back();
    }
    payload = line.substr(5);
    size_t ats = count_of(payload.c_str(), '@');
    if (ats == 0) return idnt_check::no_at;
    if (ats > 1) return idnt_check::many_at;
    if (count_of(payload.c_str(), ':') > 1) return idnt_check::many_colons;
    return idnt_check::ok;
}

void extract_ident(const char *raw) {
    static int applied;
    std::string text = printable(raw);
    const char *payload = text.c_str();
    if (applied) {
        error_log("SECURITY : attempt to reissue IDNT command : %s", payload);
        return;
    }
    if (!strchr(payload, '@')) return;
    applied = 1;
    idnt_fields f = parse_idnt(payload);
    kv_strncpy(authuser, f.ident.c_str(), sizeof authuser);
    bncused = 1;
    kv_strncpy(bnchost, remoteip, sizeof bnchost);
    kv_strncpy(remoteip, f.ip.c_str(), sizeof remoteip);
    if (f.host_is_name) kv_strncpy(remotehost, f.host.c_str(), sizeof remotehost);
    else if (resolve_dns) kv_reverse_lookup(remoteip, remotehost, sizeof remotehost, resolve_dns);
    else kv_strncpy(remotehost, remoteip, sizeof remotehost);
    authenticated = 1;
    port_bouncer = 0;
}

int get_idnt_from_bnc() {
    char line[512];
    // A bouncer (or anybody from its address) that never ends the line must
    // not hold a process and its connection for ever.
    auto deadline = clock_type::now() + std::chrono::seconds(idnt_wait_seconds());
    if (!read_first_line(line, sizeof line, deadline)) return 0;
    std::string payload;
    idnt_check verdict = check_idnt_line(line, payload);
    payload = printable(payload); // it may go to error.log below
    switch (verdict) {
    case idnt_check::not_idnt:
        return 0;
    case idnt_check::no_at:
        error_log("IDNT contains no @ (%s)", payload.c_str());
        dologout(logout_ok);
    case idnt_check::many_at:
        error_log("IDNT contains more than one @ (%s)", payload.c_str());
        dologout(logout_ok);
    case idnt_check::many_colons:
        error_log("IDNT contains more than one : (%s)", payload.c_str());
        dologout(logout_ok);
    case idnt_check::ok:
        break;
    }
    extract_ident(payload.c_str());
    return 1;
}

void ident_client() {
    if (port_bouncer) {
        bool bouncer = from_bouncer();
        if (!bouncer && port_bouncer == 1) {
            port_bouncer = 0;
        } else if (!local_is_loopback_one()) {
            if (!bouncer) {
                error_log("Connection from non-bouncer (%s): rejecting.", remoteip);
                if (loglogins == 2)
                    kv_log(2, "login.log", "Connection attempt from non-bouncer: disabled");
                else
                    kv_log(2, "login.log", "Connection attempt from non-bouncer with -B used : %s", remoteip);
                dologout(logout_ok);
            }
            if (!get_idnt_from_bnc()) {
                error_log("Bouncer did not specify IDNT user@host, rejecting.");
                dologout(logout_ok);
            }
            return;
        }
    }
    ident_query();
}
