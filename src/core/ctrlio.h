// Reading the control connection (plain or through TLS).
#pragma once
#include <cstddef>

// One byte of the control connection, or -1 at end of file / error.
int ctrl_getc();
// Bytes already read from the connection (or decrypted by TLS) and not yet
// consumed: a waiting command line needs no poll.
int ctrl_pending();
// Writes all of buf to the control connection; -1 when the connection broke.
long ctrl_write(const void *buf, size_t n);
