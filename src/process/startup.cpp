#include "process/startup.h"

#include "process/bounded_wait.h"
#include "process/config.h"
#include "process/globals.h"
#include "process/log.h"
#include "process/util.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

void parse_port_ranges(const acl_entry *e, port_range *out, const char *what) {
    for (int i = 0; i < MAX_PORT_RANGES; ++i) out[i] = {0, 0};
    if (!e) return;
    int n = 0;
    for (int i = 0; i < ACL_MAX_ARGS && e->arg[i] && n < MAX_PORT_RANGES; ++i) {
        std::string a = e->arg[i];
        size_t dash = a.find('-');
        std::string lo_s = a.substr(0, dash), hi_s = dash == std::string::npos ? "" : a.substr(dash + 1);
        long lo = std::strtol(lo_s.c_str(), nullptr, 10);
        long hi = dash == std::string::npos ? 0 : std::strtol(hi_s.c_str(), nullptr, 10);
        // A port outside 1..65535 would be truncated by the socket layer into
        // some other port; skip it instead.
        if (lo < 1 || lo > 65535 || (dash != std::string::npos && (hi < 1 || hi > 65535))) {
            error_log("Invalid %s value %s: skipped", what, e->arg[i]);
            continue;
        }
        if (dash == std::string::npos) {
            out[n++] = {static_cast<uint32_t>(lo), 0};
        } else if (lo > hi) {
            error_log("Incorrect %s range %s-%s: reversing", what, lo_s.c_str(), hi_s.c_str());
            out[n++] = {static_cast<uint32_t>(hi), static_cast<uint32_t>(lo)};
        } else {
            out[n++] = {static_cast<uint32_t>(lo), lo == hi ? 0u : static_cast<uint32_t>(hi)};
        }
    }
}

void read_port_ranges() {
    acl_entry *cur = nullptr;
    parse_port_ranges(getaclentry("pasv_ports", &cur), pasv_ports, "pasv_ports");
    cur = nullptr;
    parse_port_ranges(getaclentry("active_ports", &cur), active_ports, "active_ports");
    pasv_port_index = active_port_index = 0;
}

int kv_set_proto_options(int sock, int lowdelay, int throughput) {
    int tos = throughput ? IPTOS_THROUGHPUT : lowdelay ? IPTOS_LOWDELAY : 0;
    if (tos && setsockopt(sock, IPPROTO_IP, IP_TOS, &tos, sizeof tos) < 0)
        error_log("error setting IP_TOS: %s", strerror(errno));
    int on = 1;
    if (setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) < 0)
        error_log("error setting SO_KEEPALIVE: %s", strerror(errno));
    // Replies and the ends of transfers are small writes that follow other
    // small writes: with Nagle's algorithm each of them waits for the
    // client's delayed acknowledgement, some 40 ms.
    if (setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) < 0)
        error_log("error setting TCP_NODELAY: %s", strerror(errno));
    return 0;
}

void addr_to_text(const struct sockaddr_storage *addr, char *buf, size_t size) {
    char text[INET6_ADDRSTRLEN] = "";
    if (addr->ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(addr)->sin_addr, text, sizeof text);
    } else if (addr->ss_family == AF_INET6) {
        const in6_addr *a6 = &reinterpret_cast<const sockaddr_in6 *>(addr)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(a6)) inet_ntop(AF_INET, &a6->s6_addr[12], text, sizeof text);
        else inet_ntop(AF_INET6, a6, text, sizeof text);
    }
    kv_strncpy(buf, text, size);
}

void dolog(const struct sockaddr_storage *addr) {
    addr_to_text(addr, remoteip, sizeof remoteip);
    kv_strncpy(remotehost, remoteip, sizeof remotehost);
    if (resolve_dns) {
        socklen_t len = addr->ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        char name[NI_MAXHOST];
        for (int tries = 0;; ++tries) {
            int rc = getnameinfo(reinterpret_cast<const sockaddr *>(addr), len, name, sizeof name, nullptr, 0,
                                 NI_NAMEREQD);
            if (rc == 0) {
                kv_strncpy(remotehost, name, sizeof remotehost);
                break;
            }
            if (rc != EAI_AGAIN || tries >= resolve_dns) break;
            if (bounded_pause(wait_deadline::in_ms(3000)) != wait_result::ready) break;
        }
    }
    kvsetproctitle("%s: connected", remotehost);
    if (debug) {
        time_t now = time(nullptr) + zonecorr;
        char tbuf[32];
        ctime_r(&now, tbuf);
        tbuf[24] = 0;
        syslog(LOG_INFO, "connection from %s at %s", remotehost, tbuf);
    }
}

namespace {

// Why `path` is no directory the daemon can use, or null when it is one.
const char *no_directory(const std::string &path, bool for_writing) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return strerror(errno);
    if (!S_ISDIR(st.st_mode)) return strerror(ENOTDIR);
    // Root writes the logs: only a read-only mount (or a unit that makes
    // the site read-only) stops it.
    if (for_writing && access(path.c_str(), W_OK) != 0) return strerror(errno);
    return nullptr;
}

} // namespace

std::string site_logs_problem(const std::string &root, const std::string &data_path, const char *config_file) {
    std::string top = (root == "/" ? "" : root) + data_path;
    if (const char *why = no_directory(top, false))
        return "datapath " + data_path + " in config file " + config_file + ": " + top + ": " + why;
    std::string logs = top + "/logs";
    if (const char *why = no_directory(logs, true)) return "logs directory " + logs + ": " + why;
    return {};
}

void log_unknown_keys() {
    // Every session of a mistyped configuration logs this anew: it is said
    // once per start, and a configuration full of junk names ten keys and a
    // count, so that no line is longer and no start writes more lines.
    static bool told;
    if (told) return;
    told = true;
    constexpr size_t named = 10;
    const auto &keys = acl_unknown_keys();
    for (size_t i = 0; i < keys.size() && i < named; ++i)
        error_log("unknown key %s in config file %s line %d", keys[i].key.c_str(), keys[i].file.c_str(), keys[i].line);
    if (keys.size() > named) error_log("%zu more unknown keys in config file", keys.size() - named);
}
