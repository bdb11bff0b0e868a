// STAT without an argument: who the session is and the state of its
// transfer parameters and data connection.
#include "session/status.h"

#include "accounts/userrec.h"
#include "process/config.h"
#include "process/globals.h"
#include "process/strnames.h"
#include "process/util.h"
#include "session/login.h"
#include "session/session.h"
#include "transfer/dataconn.h"
#include "wire/reply.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/socket.h>

namespace {

// Names are numbered from 1: name_of(3, {"ASCII", "EBCDIC", "Image", "Local"}) gives "Image". A
// value of 0, a negative value or a value beyond the list gives an empty string, so an unknown
// code prints as nothing.
const char *name_of(int value, std::initializer_list<const char *> names) {
    int i = 1;
    for (const char *n : names)
        if (i++ == value) return n;
    return "";
}

// " (h1,h2,h3,h4,p1,p2)" as in a PORT argument; empty for IPv6 addresses.
std::string port_text(const sockaddr_storage &sa) {
    // a and p point at bytes kept in network order, so they print most significant first, as a
    // PORT argument does: port 5001 (0x1389) prints as 19,137.
    const unsigned char *a, *p;
    if (sa.ss_family == AF_INET) {
        const auto *s4 = reinterpret_cast<const sockaddr_in *>(&sa);
        a = reinterpret_cast<const unsigned char *>(&s4->sin_addr);
        p = reinterpret_cast<const unsigned char *>(&s4->sin_port);
    } else if (sa.ss_family == AF_INET6 &&
               IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const sockaddr_in6 *>(&sa)->sin6_addr)) {
        const auto *s6 = reinterpret_cast<const sockaddr_in6 *>(&sa);
        // An IPv4-mapped IPv6 address holds the IPv4 address in its last four bytes, 12 to 15.
        a = &s6->sin6_addr.s6_addr[12];
        p = reinterpret_cast<const unsigned char *>(&s6->sin6_port);
    } else {
        return "";
    }
    // The longest text, " (255,255,255,255,255,255)", is 26 characters plus the terminator.
    char text[30];
    snprintf(text, sizeof text, " (%d,%d,%d,%d,%d,%d)", a[0], a[1], a[2], a[3], p[0], p[1]);
    return text;
}

} // namespace

void statcmd() {
    // The site's name is the admin's text and the host name the resolver's
    // or a bouncer's: both reach the client cleaned.
    std::string site = printable(acl_value("sitename_long", "FTP")), host = printable(remotehost);

    std::string login;
    if (logged_in) login = strprintf("Logged in as %.23s", std::string(field(uf.name)).c_str());
    else if (askpasswd) login = "Waiting for password";
    else login = "Waiting for user name";

    std::string state, address;
    sockaddr_storage sa{};
    // The tests run in this order: an open data connection wins over a passive listener, which
    // wins over a PORT address the client gave (usedefault false). Only when there is none of
    // these is there no data connection.
    if (data >= 0) {
        state = "Data connection open";
    } else if (pdata >= 0) {
        state = "in Passive mode";
        socklen_t len = sizeof sa;
        // If getsockname fails, the state is still shown, without an address.
        if (getsockname(pdata, reinterpret_cast<sockaddr *>(&sa), &len) == 0) address = port_text(sa);
    } else if (!usedefault) {
        state = "PORT";
        // An IPv6 PORT target gets no address text. data_dest is copied into the zeroed storage so
        // port_text can read its family.
        if (!use_data6) {
            memcpy(&sa, &data_dest, sizeof data_dest);
            address = port_text(sa);
        }
    } else {
        state = "No data connection";
    }

    stringreply(211, str::status_header, 1, site.c_str(), version, host.c_str(), remoteip, login.c_str(),
                name_of(type, {"ASCII", "EBCDIC", "Image", "Local"}), name_of(stru, {"File", "Record", "Page"}),
                name_of(mode, {"Stream", "Block", "Compressed"}), state.c_str(), address.c_str());
    stringreply(211, str::status_end_login, 0);
}
