// PORT, EPRT and EPSV with an argument: the client names the data address
// or the passive protocol. A refused command leaves the data-connection
// state as it was. Weak: the data-connection code may bring its own.
#include "core/globals.h"
#include "core/handlers.h"
#include "core/reply.h"
#include "core/util.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cstring>
#include <string>
#include <strings.h>
#include <unistd.h>
#include <vector>

// Each handler is weak, so a strong definition elsewhere in the program replaces it at link time.
#define WEAK __attribute__((weak))

static const char epsv_all_text[] = "EPSV ALL is set, please use EPSV";

// The next data connection goes to the address just given.
static void use_active_address() {
    // Clearing usedefault makes the next data connection use the address the client gave. Any
    // descriptor held in pdata is closed and reset to -1.
    usedefault = 0;
    if (pdata >= 0) {
        close(pdata);
        pdata = -1;
    }
}

WEAK int port(const unsigned long n[6]) {
    if (epsv_all) {
        reply(500, "%s", epsv_all_text);
        return 1;
    }
    memset(&data_dest, 0, sizeof data_dest);
    data_dest.sin_family = AF_INET;
    data_dest.sin_addr.s_addr =
        htonl(static_cast<uint32_t>((n[0] % 256) << 24 | (n[1] % 256) << 16 | (n[2] % 256) << 8 | (n[3] % 256)));
    data_dest.sin_port = htons(static_cast<uint16_t>((n[4] % 256) * 256 + n[5] % 256));
    use_data6 = 0;
    use_active_address();
    stringreply(200, 9, 0, "PORT");
    return 0;
}

// Case-insensitive match of the first n characters only. EXTENDED is checked with n = 7, so an
// argument of "extende" matches it too.
static bool begins(const std::string& s, const char *word, size_t n) {
    return strncasecmp(s.c_str(), word, n) == 0;
}

// Replies 522 and lists the usable protocols: "1,2" when IPv6 is enabled, otherwise "1".
static int protocol_refused(const char *proto) {
    reply(522, "Network protocol %s not supported, use (%s)", proto, enable_ipv6 ? "1,2" : "1");
    return 1;
}

// With no argument, passive mode opens with protocol 2 when IPv6 is enabled, otherwise 1. NORMAL
// or EXTENDED sets the reply format, and MODE only reports it. ALL sets epsv_all, after which PORT
// and EPRT are refused.
WEAK int epsv(const char *a) {
    if (!a) return passive(0, enable_ipv6 ? 2 : 1, 1);
    std::string arg = a;
    if (begins(arg, "NORMAL", 6)) rfc2428response = 1;
    else if (begins(arg, "EXTENDED", 7)) rfc2428response = 0;
    bool format = begins(arg, "MODE", 4) || begins(arg, "NORMAL", 6) || begins(arg, "EXTENDED", 7);
    bool all = begins(arg, "ALL", 3);
    if (format) reply(200, "Extended Passive Mode format (%s)", rfc2428response ? "NORMAL" : "EXTENDED");
    if (all) {
        epsv_all = 1;
        reply(200, "EPSV ALL Set Successfully");
    }
    // A keyword argument stops here with 0 after its 200 reply. Anything else that does not start
    // with a digit gets 500.
    if (!isdigit(static_cast<unsigned char>(arg[0]))) {
        if (format || all) return 0;
        reply(500, "Command not understood: Malformed proto");
        return 1;
    }
    size_t digits = strspn(arg.c_str(), "0123456789");
    std::string proto = arg.substr(0, digits);
    // Leading zeros are stripped, but one digit is always kept: "001" becomes "1" and "000"
    // becomes "0". Text after the digits is ignored, so "2x" counts as "2".
    proto.erase(0, std::min(proto.find_first_not_of('0'), proto.size() - 1));
    if (proto == "1") return passive(0, 1, 1);
    if (proto == "2" && enable_ipv6) return passive(0, 2, 1);
    if (proto != "2") return protocol_refused(proto.c_str());
    // Protocol 2 while IPv6 is disabled gets the 522 that offers only 1.
    reply(522, "Network protocol %s not supported, use (%s)", "2", "1");
    return 1;
}

// The text must be one to five characters, pass is_numeric and lie in 1..65535, so "0" and "65536"
// are refused.
static bool valid_port(const std::string& s, uint16_t *port) {
    if (s.empty() || s.size() > 5 || !is_numeric(s.c_str())) return false;
    long v = strtol(s.c_str(), nullptr, 10);
    if (v < 1 || v > 65535) return false;
    *port = static_cast<uint16_t>(v);
    return true;
}

WEAK int eprt(const char *a) {
    std::string arg = a;
    char delim = arg.empty() ? 0 : arg[0];
    std::vector<std::string> fields;
    if (delim >= 33 && delim <= 126) {
        size_t i = 1;
        while (i <= arg.size()) {
            size_t j = arg.find(delim, i);
            if (j == std::string::npos) j = arg.size();
            if (j > i) fields.push_back(arg.substr(i, j - i));
            i = j + 1;
        }
    }
    // EPSV ALL, or fewer than three fields, is refused before any field is examined.
    if (fields.size() < 3 || epsv_all) {
        reply(500, "%s", epsv_all ? epsv_all_text : "Command not understood: Malformed input");
        return 1;
    }
    const std::string& proto = fields[0];
    if (proto.size() != 1 || !isdigit(static_cast<unsigned char>(proto[0]))) {
        reply(500, "Command not understood: Malformed proto");
        return 1;
    }
    struct in_addr a4 {};
    struct in6_addr a6 {};
    // Only protocols 1 and 2 have their address parsed. Any other digit is refused below with 522.
    if ((proto == "1" && inet_pton(AF_INET, fields[1].c_str(), &a4) != 1) ||
        (proto == "2" && inet_pton(AF_INET6, fields[1].c_str(), &a6) != 1)) {
        reply(500, "Command not understood: Malformed address");
        return 1;
    }
    if (proto != "1" && (proto != "2" || !enable_ipv6)) {
        if (proto != "2") return protocol_refused(proto.c_str());
        reply(522, "Network protocol %s not supported, use (%s)", "2", "1");
        return 1;
    }
    uint16_t port;
    if (!valid_port(fields[2], &port)) {
        reply(500, "Command not understood: Malformed input");
        return 1;
    }
    // use_data6 records which of data_dest and data_dest6 holds the new address.
    if (proto == "1") {
        memset(&data_dest, 0, sizeof data_dest);
        data_dest.sin_family = AF_INET;
        data_dest.sin_addr = a4;
        data_dest.sin_port = htons(port);
        use_data6 = 0;
    } else {
        memset(&data_dest6, 0, sizeof data_dest6);
        data_dest6.sin6_family = AF_INET6;
        data_dest6.sin6_addr = a6;
        data_dest6.sin6_port = htons(port);
        use_data6 = 1;
    }
    use_active_address();
    reply(200, "Extended PORT command successful.");
    return 0;
}
