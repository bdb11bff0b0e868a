#include "transfer/pasvaddr.h"

#include "process/bounded_wait.h"
#include "process/config.h"
#include "process/globals.h"
#include "process/log.h"
#include "process/util.h"
#include "session/session.h"
#include "transfer/dataconn.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <unistd.h>

addr_ring pasv_addr, pasv_addr6, active_addr, active_addr6;

static const pasv_addr_entry empty_entry{};

void addr_ring::assign(std::vector<pasv_addr_entry> entries, long rnd) {
    entries_ = std::move(entries);
    pos_ = 0;
    if (entries_.empty()) return;
    // k = r * count / 2^31 steps from the last entry.
    size_t k = static_cast<size_t>((static_cast<double>(rnd) * static_cast<double>(entries_.size())) / 2147483648.0);
    pos_ = (entries_.size() - 1 + k) % entries_.size();
}

const pasv_addr_entry& addr_ring::current() const {
    return entries_.empty() ? empty_entry : entries_[pos_];
}

void addr_ring::advance() {
    if (!entries_.empty()) pos_ = (pos_ + 1) % entries_.size();
}

// The first global IPv6 address of a non-loopback interface, or "".
static std::string discover_ipv6() {
    struct ifaddrs *ifs = nullptr;
    if (getifaddrs(&ifs) != 0) return "";
    std::string found;
    for (struct ifaddrs *i = ifs; i && found.empty(); i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET6) continue;
        if (i->ifa_name && !strncmp(i->ifa_name, "lo", 2)) continue;
        char text[INET6_ADDRSTRLEN];
        if (getnameinfo(i->ifa_addr, sizeof(struct sockaddr_in6), text, sizeof text, nullptr, 0, NI_NUMERICHOST))
            continue;
        if (!strncmp(text, "fe80:", 5) || !strncmp(text, "::1", 3)) continue;
        found = text;
    }
    freeifaddrs(ifs);
    return found;
}

// One entry per line of `key` (ADDR and an optional 1 for NAT) until a line
// without ADDR; one empty entry (the control connection's own address) when
// there is none.
template <typename Addr>
static std::vector<pasv_addr_entry> ring_entries(const char *key, bool with_nat, Addr address) {
    std::vector<pasv_addr_entry> v;
    acl_entry *cur = nullptr;
    while (acl_entry *e = getaclentry(key, &cur)) {
        const char *a = acl_arg(e, 0);
        if (!a) break;
        const char *n = acl_arg(e, 1);
        v.push_back({address(a), with_nat && n && !strcmp(n, "1")});
    }
    if (v.empty()) v.push_back({"", 0});
    return v;
}

static std::vector<pasv_addr_entry> v6_entries(const char *key) {
    return ring_entries(key, true, [](const char *a) { return std::string(a).substr(0, 59); });
}

// Dotted text of a host name; ends the session when it can't be resolved.
static std::string resolve_v4(const char *host) {
    if (isdigit(static_cast<unsigned char>(*host))) return std::string(host).substr(0, 19);
    struct addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_INET;
    int rc = getaddrinfo(host, nullptr, &hints, &res);
    if (rc == EAI_AGAIN) {
        bounded_pause(wait_deadline::in_ms(3000));
        rc = getaddrinfo(host, nullptr, &hints, &res);
    }
    if (rc != 0 || !res) {
        error_log("Couldn't canonicalize local hostname (%d)", rc);
        dologout(logout_ok);
    }
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in *>(res->ai_addr)->sin_addr, text, sizeof text);
    freeaddrinfo(res);
    return text;
}

static std::vector<pasv_addr_entry> v4_entries(const char *key, bool with_nat) {
    return ring_entries(key, with_nat, resolve_v4);
}

void getpasvname() {
    srandom(static_cast<unsigned>(time(nullptr)));
    if (enable_ipv6 && discover_ipv6().empty()) enable_ipv6 = 0;
    if (enable_ipv6) {
        // Without lines an IPv6 data socket takes the control connection's
        // own address, as an IPv4 one does: an address found on another
        // interface is not the one the client reached.
        pasv_addr6.assign(v6_entries("pasv_addr6"), random());
        active_addr6.assign(v6_entries("active_addr6"), random());
    }
    pasv_addr.assign(v4_entries("pasv_addr", true), random());
    active_addr.assign(v4_entries("active_addr", false), random());
}
