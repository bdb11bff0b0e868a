// Data connections: passive (PASV, EPSV, CPSV) sockets bound inside the
// configured port ranges and advertised with a configured (possibly NAT)
// address, active (PORT, EPRT, default port) connections from a bound source
// socket, the FXP policy, the encryption policy and the TLS handshake on the
// data channel, and the 150/125 reply that opens every transfer.
#pragma once
#include <cstdint>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>

#include "process/globals.h"

// pdata (declared in globals.h): the passive listening socket; after accept,
// the accepted socket.
extern int usedefault; // 1: connect to the client's control address and port
extern struct sockaddr_in data_dest, data_source;
extern struct sockaddr_in6 data_dest6, data_source6;
extern int use_data6;  // the next active connection is IPv6
extern int pdata_tls;  // CPSV: this side is the TLS client on the data connection
extern int sscn_on;    // SSCN ON: TLS client role on transfers
extern int epsv_all;   // EPSV ALL: PORT, PASV and EPRT are refused
extern int swaitmax, swaitint;

// Builds the passive and active address rings. Called once at start-up,
// before the change of root, so that host names still resolve.
void getpasvname();

// PASV (0, 1, 0), CPSV (1, 1, 0), EPSV (0, 1 or 2, 1). 0 or 1.
int passive(int tls_client, int family, int extended);
// PORT with the six numbers as the client sent them (each taken modulo 256);
// the grammar calls it after its login check. 0 or 1.
int port(const unsigned long n[6]);
// EPRT with its argument (the rest of the line); no login needed. 0 or 1.
int eprt(const char *arg);
// EPSV: null for the form without argument, else the argument. 0 or 1.
int epsv(const char *arg);

// A notice for the client found before the data connection was opened: a
// reply string (number and one text argument) sent as a continuation line
// under the code of whatever reply comes next, so that it never stands as a
// final reply of its own nor breaks a multi-line reply. 0: none.
extern int pending_notice;
extern std::string pending_notice_arg;
void send_pending_notice(int code);

// Opens the data connection of a transfer or listing and sends 150 (or 125).
// name is shown in the reply, size is the file size or -1, mode "r" or "w",
// direction 1 download, 0 upload, -1 listing. Returns the data descriptor, or
// -1 after having replied (or after an ABOR that was answered already).
int dataconn(const char *name, int64_t size, const char *mode, int direction);
// Closes the data descriptor returned by dataconn (ending its TLS session)
// and forgets the connection: data = pdata = -1.
void dataconn_close(int fd);
// The socket for an active connection (data itself when already open), or -1.
int getdatasock(const char *mode);

// 0 when the data peer may be used; 1 after the refusal reply with code.
int check_fxp(int code, const struct sockaddr *peer, int direction);

// --- pure helpers (unit tested) -------------------------------------------

// "h1,h2,h3,h4,p1,p2" into an IPv4 address; -1 when malformed.
int parse_port_args(const char *text, struct sockaddr_in *out);
// The address of a PORT from its six numbers, each taken modulo 256.
struct sockaddr_in port_address(const unsigned long n[6]);

enum eprt_status {
    EPRT_OK,
    EPRT_BAD_INPUT,       // bad delimiter or fewer than three fields
    EPRT_BAD_PROTO,       // protocol is not one decimal digit
    EPRT_BAD_ADDRESS,     // address does not parse for its protocol
    EPRT_BAD_PORT,        // port not numeric or outside 1..65535
    EPRT_UNSUPPORTED,     // a digit other than 1 or 2
};
struct eprt_args {
    int proto;            // 1 or 2 when parsed
    char proto_text[2];
    struct sockaddr_in v4;
    struct sockaddr_in6 v6;
};
eprt_status parse_eprt(const char *arg, eprt_args *out);

// Port choice inside the configured ranges. index < 0 means port 0 (the
// kernel's choice). next_port() draws the port of the next attempt;
// after_bind_attempt() moves to the next range when this one is spent.
unsigned next_port(const port_range *ranges, int index, int *tries, long rnd);
void after_bind_attempt(const port_range *ranges, int *index, int *tries);

// 1 when both addresses name the same host (IPv4-mapped IPv6 equals IPv4).
int same_host(const struct sockaddr *a, const struct sockaddr *b);
// Numeric text of an address (IPv4-mapped addresses as dotted IPv4).
std::string addr_text(const struct sockaddr *a);
// The destination port of an address, host order.
unsigned addr_port(const struct sockaddr *a);
