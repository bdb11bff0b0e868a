// PORT, EPRT and EPSV arguments, port choice inside the configured ranges,
// and address helpers of the data connection.
#include "transfer/dataport.h"

#include "process/strnames.h"
#include "transfer/dataconn.h"
#include "wire/reply.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstring>
#include <string>
#include <strings.h>
#include <unistd.h>

struct sockaddr_in port_address(const unsigned long n[6]) {
    struct sockaddr_in a{};
    a.sin_family = AF_INET;
    unsigned char *b = reinterpret_cast<unsigned char *>(&a.sin_addr.s_addr);
    for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(n[i] % 256);
    a.sin_port = htons(static_cast<uint16_t>((n[4] % 256) * 256 + n[5] % 256));
    return a;
}

int parse_port_args(const char *text, struct sockaddr_in *out) {
    unsigned long n[6];
    const char *p = text;
    for (int i = 0; i < 6; ++i) {
        if (!isdigit(static_cast<unsigned char>(*p))) return -1;
        unsigned long v = 0;
        // Long digit runs must not wrap into a plausible value: refuse them.
        while (isdigit(static_cast<unsigned char>(*p))) {
            v = v * 10 + static_cast<unsigned long>(*p - '0');
            if (v > 0xFFFFFFFFul) return -1;
            ++p;
        }
        n[i] = v;
        // The i < 5 test means no comma is expected after the sixth number. The post-increment
        // steps past the comma that was checked.
        if (i < 5 && *p++ != ',') return -1;
    }
    if (*p) return -1;
    *out = port_address(n);
    return 0;
}

// The first character is the delimiter and must be printable ASCII other than space. Runs of
// delimiters collapse, so empty fields vanish, and text after the third field is ignored. For
// example, "|2|::1|5282|" gives IPv6 ::1 port 5282.
eprt_status parse_eprt(const char *arg, eprt_args *out) {
    *out = eprt_args{};
    unsigned char delim = static_cast<unsigned char>(arg[0]);
    if (delim < 33 || delim > 126) return EPRT_BAD_INPUT;
    // Fields between delimiters; empty fields are skipped.
    std::string fields[3];
    int count = 0;
    for (const char *p = arg; *p && count < 3;) {
        while (*p == static_cast<char>(delim)) ++p;
        if (!*p) break;
        const char *end = strchr(p, delim);
        size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
        fields[count++].assign(p, len);
        p += len;
    }
    if (count < 3) return EPRT_BAD_INPUT;
    const std::string& proto = fields[0];
    if (proto.size() != 1 || !isdigit(static_cast<unsigned char>(proto[0]))) return EPRT_BAD_PROTO;
    out->proto = proto[0] - '0';
    // proto_text is filled before the family check so that an unsupported digit can still be
    // quoted in the 522 reply.
    out->proto_text[0] = proto[0];
    if (out->proto != 1 && out->proto != 2) return EPRT_UNSUPPORTED;
    const std::string& port_text = fields[2];
    unsigned long portnum = 0;
    // The port is limited to 1 to 5 digits, so portnum cannot overflow. The port is only tested
    // against 1..65535 after the address, so a bad address is reported ahead of a bad port.
    bool port_ok = !port_text.empty() && port_text.size() <= 5;
    for (char c : port_text) {
        if (!isdigit(static_cast<unsigned char>(c))) port_ok = false;
        else portnum = portnum * 10 + static_cast<unsigned long>(c - '0');
    }
    if (out->proto == 1) {
        out->v4.sin_family = AF_INET;
        if (inet_pton(AF_INET, fields[1].c_str(), &out->v4.sin_addr) != 1) return EPRT_BAD_ADDRESS;
        out->v4.sin_port = htons(static_cast<uint16_t>(portnum));
    } else {
        out->v6.sin6_family = AF_INET6;
        if (inet_pton(AF_INET6, fields[1].c_str(), &out->v6.sin6_addr) != 1) return EPRT_BAD_ADDRESS;
        out->v6.sin6_port = htons(static_cast<uint16_t>(portnum));
    }
    if (!port_ok || portnum < 1 || portnum > 65535) return EPRT_BAD_PORT;
    return EPRT_OK;
}

// Active mode from now on: a waiting passive socket is dropped.
static void select_active() {
    // With usedefault at 0, data_dest or data_dest6 is used instead of the control peer. Closing
    // pdata stops a passive socket from competing with the active connection.
    usedefault = 0;
    if (pdata >= 0) {
        ::close(pdata);
        pdata = -1;
    }
}

// The refusal of an EPRT or EPSV protocol (or of PORT, IPv4's) that is not
// the control connection's.
static int refuse_protocol(const char *proto) {
    // Returns 1 so that callers can pass it straight back as their failure result.
    reply(522, "Network protocol %s not supported, use (%d)", proto, control_family());
    return 1;
}

// EPSV ALL is checked before the family, so it takes priority. Returns 0 after the 200 reply and 1
// after a refusal.
int port(const unsigned long n[6]) {
    if (epsv_all) {
        reply(500, "EPSV ALL is set, please use EPSV");
        return 1;
    }
    if (control_family() != 1) return refuse_protocol("1");
    data_dest = port_address(n);
    use_data6 = 0;
    select_active();
    stringreply(200, str::command_ok_named, 0, "PORT");
    return 0;
}

int eprt(const char *arg) {
    eprt_args a;
    eprt_status st = parse_eprt(arg, &a);
    // EPSV ALL shares the 500 branch with malformed input, so a well-formed EPRT also gets the
    // EPSV ALL message.
    if (st == EPRT_BAD_INPUT || epsv_all) {
        reply(500, epsv_all ? "EPSV ALL is set, please use EPSV" : "Command not understood: Malformed input");
        return 1;
    }
    switch (st) {
    case EPRT_BAD_PROTO: reply(500, "Command not understood: Malformed proto"); return 1;
    case EPRT_BAD_ADDRESS: reply(500, "Command not understood: Malformed address"); return 1;
    case EPRT_BAD_PORT: reply(500, "Command not understood: Malformed input"); return 1;
    default: break;
    }
    // Only EPRT_OK and EPRT_UNSUPPORTED reach this line. An unsupported digit, or a family that
    // differs from the control connection's, gets a 522 naming that digit.
    if (st == EPRT_UNSUPPORTED || a.proto != control_family()) return refuse_protocol(a.proto_text);
    // Only an accepted address changes the data-connection state.
    if (a.proto == 1) {
        data_dest = a.v4;
        use_data6 = 0;
    } else {
        data_dest6 = a.v6;
        use_data6 = 1;
    }
    select_active();
    reply(200, "Extended PORT command successful.");
    return 0;
}

static bool starts_with_nocase(const char *s, const char *word, size_t n) { return !strncasecmp(s, word, n); }

int epsv(const char *arg) {
    // Without an argument, passive mode starts in the control connection's family.
    if (!arg) return passive(0, control_family(), 1);
    // Keywords match by case-insensitive prefix. NORMAL and EXTENDED set the reply format, while
    // MODE only reports it.
    bool normal = starts_with_nocase(arg, "NORMAL", 6);
    bool extended = starts_with_nocase(arg, "EXTENDED", 7);
    if (normal) rfc2428response = 1;
    if (extended) rfc2428response = 0;
    if (normal || extended || starts_with_nocase(arg, "MODE", 4)) {
        reply(200, "Extended Passive Mode format (%s)", rfc2428response ? "NORMAL" : "EXTENDED");
        return 0;
    }
    if (starts_with_nocase(arg, "ALL", 3)) {
        // Nothing in this file clears epsv_all.
        epsv_all = 1;
        reply(200, "EPSV ALL Set Successfully");
        return 0;
    }
    if (!isdigit(static_cast<unsigned char>(*arg))) {
        reply(500, "Command not understood: Malformed proto");
        return 1;
    }
    long n = 0;
    // Digits are read until the first non-digit, so "2abc" counts as 2. The 1000000 bound stops
    // long runs from overflowing n.
    for (const char *p = arg; isdigit(static_cast<unsigned char>(*p)) && n < 1000000; ++p) n = n * 10 + (*p - '0');
    if (n == control_family()) return passive(0, static_cast<int>(n), 1);
    // For example, "3" on an IPv4 control connection gets "Network protocol 3 not supported, use
    // (1)".
    return refuse_protocol(std::to_string(n).c_str());
}

unsigned next_port(const port_range *ranges, int index, int *tries, long rnd) {
    if (index < 0) return 0;
    const port_range& r = ranges[index];
    // A range with high 0 is the single port low, and drawing it does not count as a try.
    if (r.high == 0) return r.low;
    ++*tries;
    // The port is drawn from low to high-1. For example, with low 50000, high 50100 and rnd 12345,
    // 12345 % 100 = 45 gives 50045.
    return r.low + static_cast<unsigned>(static_cast<unsigned long>(rnd) % (r.high - r.low));
}

void after_bind_attempt(const port_range *ranges, int *index, int *tries) {
    if (*index < 0) return;
    const port_range& r = ranges[*index];
    // A range of N ports gets at most N/4 (and at most 75) random tries.
    long span = r.high > r.low ? static_cast<long>(r.high - r.low) : 0;
    // The range is kept while tries stays under both 75 and span/4. A span of 100 allows 25 tries,
    // and a span under 4 moves on after one.
    if (r.high != 0 && *tries < 75 && *tries < span / 4) return;
    *tries = 0;
    int next = *index + 1;
    // The index wraps to 0 at the array end or at a range whose low is 0.
    if (next >= MAX_PORT_RANGES || ranges[next].low == 0) next = 0;
    *index = next;
}

// An IPv4-mapped IPv6 address as the IPv4 address it stands for.
static bool as_v4(const struct sockaddr *a, struct in_addr *out) {
    if (a->sa_family == AF_INET) {
        *out = reinterpret_cast<const struct sockaddr_in *>(a)->sin_addr;
        return true;
    }
    if (a->sa_family == AF_INET6) {
        const struct in6_addr& v6 = reinterpret_cast<const struct sockaddr_in6 *>(a)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&v6)) {
            // The IPv4 address is held in the last four bytes of a mapped address.
            memcpy(&out->s_addr, v6.s6_addr + 12, 4);
            return true;
        }
    }
    return false;
}

int same_host(const struct sockaddr *a, const struct sockaddr *b) {
    struct in_addr x, y;
    bool xa = as_v4(a, &x), yb = as_v4(b, &y);
    // Ports and scope ids are ignored. An IPv4 side only matches another IPv4 or mapped address
    // with the same value.
    if (xa || yb) return xa && yb && x.s_addr == y.s_addr;
    // Families other than IPv4 and IPv6 never match.
    if (a->sa_family != AF_INET6 || b->sa_family != AF_INET6) return 0;
    return !memcmp(&reinterpret_cast<const struct sockaddr_in6 *>(a)->sin6_addr,
                   &reinterpret_cast<const struct sockaddr_in6 *>(b)->sin6_addr, sizeof(struct in6_addr));
}

std::string addr_text(const struct sockaddr *a) {
    char text[INET6_ADDRSTRLEN] = "";
    struct in_addr v4;
    if (as_v4(a, &v4)) inet_ntop(AF_INET, &v4, text, sizeof text);
    else if (a->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const struct sockaddr_in6 *>(a)->sin6_addr, text, sizeof text);
    // Families other than IPv4 and IPv6 yield an empty string.
    return text;
}

unsigned addr_port(const struct sockaddr *a) {
    if (a->sa_family == AF_INET) return ntohs(reinterpret_cast<const struct sockaddr_in *>(a)->sin_port);
    if (a->sa_family == AF_INET6) return ntohs(reinterpret_cast<const struct sockaddr_in6 *>(a)->sin6_port);
    // Families other than IPv4 and IPv6 yield 0.
    return 0;
}
