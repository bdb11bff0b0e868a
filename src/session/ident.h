// Who is connecting: the RFC 1413 ident query, and the first line a bouncer
// sends to announce the client it relays ("IDNT ident@ip[:host]").
#pragma once
#include <cstddef>
#include <string>
#include <sys/socket.h>

extern int bncused;       // an IDNT line was accepted
extern char bnchost[64];  // the bouncer's own address, once bncused
extern int rfc931_timeout; // seconds for the whole ident exchange

// Runs the whole client identification of start-up: the bouncer check and
// its IDNT line (-b, -B), otherwise the ident query unless -I. Fills
// authuser, authenticated, remoteip and remotehost; ends the session itself
// when a bouncer connection is refused.
void ident_client();

// The ident user name the client host reports for this connection, or
// "UNKNOWN". `port` is the ident service port (113 outside tests); the
// whole exchange is bounded by `seconds`.
std::string rfc931(const sockaddr_storage &peer, const sockaddr_storage &local,
                   int port = 113, int seconds = rfc931_timeout);

// Parses one ident reply line; the user name when it names these ports and
// reports a USERID, else "UNKNOWN".
std::string rfc931_parse(const char *line, unsigned peer_port, unsigned local_port);

// 1 after a valid IDNT first line was read and applied, 0 when the first
// line is no IDNT line; a malformed IDNT line ends the session.
int get_idnt_from_bnc();

// Applies "ident@ip[:host]" once per session; a second call only logs.
void extract_ident(const char *payload);

// The parts of an IDNT payload: the ident before the last "@", the address
// after it (at most 16 characters, cut at its last ":"), and the host after
// the address's ":" when there is one.
struct idnt_fields {
    std::string ident, ip, host;
    bool host_is_name = false; // host given and not an address text
};
idnt_fields parse_idnt(const char *payload);

// Checks a bouncer's first line and gives its payload (without "IDNT " and
// the line end).
enum class idnt_check { ok, not_idnt, no_at, many_at, many_colons };
idnt_check check_idnt_line(const char *line, std::string& payload);

// Reverse lookup of an address text into out (n bytes, terminated). While
// the resolver reports a temporary failure it is retried up to `retries`
// times, 3 seconds apart. 0 when a name was found; otherwise out holds the
// address text and the result is -1.
int kv_reverse_lookup(const char *ip, char *out, size_t n, int retries);
