// Pieces every transfer loop shares, downloads and uploads alike.
#pragma once
#include <cstddef>

// Results of the transfer loops.
enum { XFER_OK = 0, XFER_FAILED = -1, XFER_ABORTED = -2 };

// Seconds without progress after which a transfer is given up.
constexpr unsigned kXferAlarm = 120;

// Book-keeping after each block: byte_count, the online slot, and the
// commands waiting on the control connection. XFER_ABORTED after an ABOR.
int xfer_block_done(size_t n);

// Waits until the data socket is ready for `events` (POLLIN or POLLOUT).
// The socket is non-blocking during a transfer, so a peer that stalls can't
// keep the session from hearing ABOR, STAT and NOOP: they are answered while
// we wait. XFER_ABORTED after an ABOR; XFER_FAILED (errno ETIMEDOUT) after
// 120 seconds without progress.
int xfer_wait(int sock, short events);
