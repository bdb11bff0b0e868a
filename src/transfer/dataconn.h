// Data connections: passive (PASV, EPSV, CPSV) sockets bound inside the
// configured port ranges and advertised with a configured (possibly NAT)
// address, active (PORT, EPRT, default port) connections from a bound source
// socket, the FXP policy, the encryption policy and the TLS handshake on the
// data channel, and the 150/125 reply that opens every transfer.
#pragma once
#include "process/globals.h"

#include <cstdint>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>

extern int usedefault; // 1: connect to the client's control address and port
extern struct sockaddr_in data_dest, data_source;
extern struct sockaddr_in6 data_dest6, data_source6;
extern int use_data6;  // the next active connection is IPv6
extern int pdata_tls;  // CPSV: this side is the TLS client on the data connection
extern int sscn_on;    // SSCN ON: TLS client role on transfers
extern int epsv_all;   // EPSV ALL: PORT, PASV and EPRT are refused
extern int swaitmax, swaitint;

// The network protocol of the control connection in RFC 2428's numbers: 1
// IPv4 (an IPv4-mapped peer too), 2 IPv6. Every data connection has it.
int control_family();
// PASV (0, 1, 0), CPSV (1, 1, 0), EPSV (0, 1 or 2, 1). 0 or 1; a family
// other than the control connection's is refused.
int passive(int tls_client, int family, int extended);

// Sends the transfer's pending notice (xfer.notice), if any, as a
// continuation line under `code`.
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

// The passive listening socket (-1 none); after accept, the accepted socket.
extern int pdata;
