// Reading and writing the control connection (plain or through TLS).
#pragma once
#include <cstddef>

// One byte of the control connection, or -1 at end of file / error.
int ctrl_getc();
// Bytes already read from the connection (or decrypted by TLS) and not yet
// consumed: a waiting command line needs no poll.
int ctrl_pending();
// Writes all of buf to the control connection; -1 when the connection broke.
long ctrl_write(const void *buf, size_t n);
// Reads one line into buf: at most `size` bytes, then a terminator. Stops
// after a line feed (kept). Telnet option requests are refused at once
// (IAC WILL/WONT x -> IAC DONT x, IAC DO/DONT x -> IAC WONT x), IAC IAC is
// one byte 255, other IAC pairs are dropped. Returns the length, or -1 at
// end of input before any byte.
int ctrl_getline(char *buf, int size);
// The control connection has just become a TLS connection: plain bytes read
// ahead of the handshake are dropped.
void ctrl_tls_started();
