// The loops that send a download: kernel sendfile, a positioned-read loop for
// complete files (where the memory mapping used to be), a read/write loop,
// and the ASCII loop. Every loop answers commands on the control connection
// after each block and keeps the online slot's counters.
#pragma once
#include <cstddef>
#include <cstdint>

// Sends the open file on the data connection: 0, or -1 after a reply (or an
// answered ABOR).
int send_data(int file, int sock, size_t bufsize, int64_t size, int mmap_ok);
// Chunk size of the sendfile loop from the dl_sendfile value (null: no
// line); 0 when sendfile is switched off.
size_t sendfile_chunk(const char *value);
// Block size of the read/write loops through TLS: whole 16 KiB records, and
// many of them per write while no speed limit paces the blocks.
size_t tls_send_block(size_t bufsize, bool limited);
// Encodes file text for TYPE A: LF becomes CR LF unless the last character
// before it that was not a LF was a CR. out needs room for 2 * n bytes;
// returns the bytes written. *last_non_lf carries across calls.
size_t ascii_encode(const char *in, size_t n, char *out, char *last_non_lf);
// Waits until the data socket is ready for `events` (POLLIN or POLLOUT).
// The socket is non-blocking during a transfer, so a peer that stalls can't
// keep the session from hearing ABOR, STAT and NOOP: they are answered while
// we wait. XFER_ABORTED after an ABOR; XFER_FAILED (errno ETIMEDOUT) after
// 120 seconds without progress.
int xfer_wait(int sock, short events);
