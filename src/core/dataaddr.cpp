// PORT, EPRT and EPSV with an argument: the client names the data address
// or the passive protocol. A refused command leaves the data-connection
// state as it was.
#include "core/globals.h"
#include "core/grammar.h"
#include "core/handlers.h"
#include "core/lexer.h"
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

static const char epsv_all_text[] = "EPSV ALL is set, please use EPSV";

// The next data connection goes to the address just given.
static void use_active_address() {
    usedefault = 0;
    if (pdata >= 0) {
        close(pdata);
        pdata = -1;
    }
}

// PORT SP h1,h2,h3,h4,p1,p2 after the verb and the login test.
void port_command() {
    if (!expect(SP)) return;
    long long n[6];
    for (int i = 0; i < 6; ++i) {
        if (i && !expect(COMMA)) return;
        if (!expect(NUMBER)) return;
        // A number too long to be a byte is no address at all.
        if (yylval.num_big) return syntax_error(NUMBER);
        n[i] = yylval.num % 256;
    }
    if (!expect(CRLF)) return;
    if (epsv_all) {
        reply(500, "%s", epsv_all_text);
        commandret = 1;
        return;
    }
    memset(&data_dest, 0, sizeof data_dest);
    data_dest.sin_family = AF_INET;
    data_dest.sin_addr.s_addr = htonl(static_cast<uint32_t>((n[0] << 24) | (n[1] << 16) | (n[2] << 8) | n[3]));
    data_dest.sin_port = htons(static_cast<uint16_t>(n[4] * 256 + n[5]));
    use_data6 = 0;
    use_active_address();
    stringreply(200, 9, 0, "PORT");
}

static bool begins(const std::string& s, const char *word, size_t n) {
    return strncasecmp(s.c_str(), word, n) == 0;
}

static void protocol_refused(const char *proto) {
    reply(522, "Network protocol %s not supported, use (%s)", proto, enable_ipv6 ? "1,2" : "1");
    commandret = 1;
}

void epsv_command(const std::string& arg) {
    if (begins(arg, "NORMAL", 6)) rfc2428response = 1;
    else if (begins(arg, "EXTENDED", 7)) rfc2428response = 0;
    bool format = begins(arg, "MODE", 4) || begins(arg, "NORMAL", 6) || begins(arg, "EXTENDED", 7);
    bool all = begins(arg, "ALL", 3);
    if (format) reply(200, "Extended Passive Mode format (%s)", rfc2428response ? "NORMAL" : "EXTENDED");
    if (all) {
        epsv_all = 1;
        reply(200, "EPSV ALL Set Successfully");
    }
    if (!isdigit(static_cast<unsigned char>(arg[0]))) {
        if (!format && !all) {
            reply(500, "Command not understood: Malformed proto");
            commandret = 1;
        }
        return;
    }
    size_t digits = strspn(arg.c_str(), "0123456789");
    std::string proto = arg.substr(0, digits);
    proto.erase(0, std::min(proto.find_first_not_of('0'), proto.size() - 1));
    if (proto == "1") {
        commandret = passive(0, 1, 1);
    } else if (proto == "2" && enable_ipv6) {
        commandret = passive(0, 2, 1);
    } else if (proto == "2") {
        reply(522, "Network protocol %s not supported, use (%s)", "2", "1");
        commandret = 1;
    } else {
        protocol_refused(proto.c_str());
    }
}

static bool valid_port(const std::string& s, uint16_t *port) {
    if (s.empty() || s.size() > 5 || !is_numeric(s.c_str())) return false;
    long v = strtol(s.c_str(), nullptr, 10);
    if (v < 1 || v > 65535) return false;
    *port = static_cast<uint16_t>(v);
    return true;
}

void eprt_command(const std::string& arg) {
    commandret = 1;
    char delim = arg[0];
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
    if (fields.size() < 3 || epsv_all) {
        reply(500, "%s", epsv_all ? epsv_all_text : "Command not understood: Malformed input");
        return;
    }
    const std::string& proto = fields[0];
    if (proto.size() != 1 || !isdigit(static_cast<unsigned char>(proto[0]))) {
        reply(500, "Command not understood: Malformed proto");
        return;
    }
    struct in_addr a4 {};
    struct in6_addr a6 {};
    if ((proto == "1" && inet_pton(AF_INET, fields[1].c_str(), &a4) != 1) ||
        (proto == "2" && inet_pton(AF_INET6, fields[1].c_str(), &a6) != 1)) {
        reply(500, "Command not understood: Malformed address");
        return;
    }
    if (proto != "1" && (proto != "2" || !enable_ipv6)) {
        if (proto == "2") reply(522, "Network protocol %s not supported, use (%s)", "2", "1");
        else protocol_refused(proto.c_str());
        return;
    }
    uint16_t port;
    if (!valid_port(fields[2], &port)) {
        reply(500, "Command not understood: Malformed input");
        return;
    }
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
    commandret = 0;
}
