// Pieces every transfer loop shares, downloads and uploads alike.
#pragma once
#include <cstddef>

#include "session/online.h"

// Results of the transfer loops.
enum { XFER_OK = 0, XFER_FAILED = -1, XFER_ABORTED = -2 };

// Seconds without progress after which a transfer is given up.
constexpr unsigned kXferAlarm = 120;

// Book-keeping after each block: byte_count, the online slot, and the
// commands waiting on the control connection. XFER_ABORTED after an ABOR.
int xfer_block_done(size_t n);

// How often a running transfer re-arms its idle alarm and looks at the
// control connection: ABOR, STAT and NOOP are answered within about this
// time, and a fast transfer makes those system calls a few times a second
// instead of after every block.
constexpr int kXferTickMs = 100;
struct xfer_ticker {
    long long next_ms = 0; // monotonic time of the next look; 0 = at the first block
};
// xfer_block_done paced by time: byte_count and the online slot after every
// block, the alarm and the control connection when the tick is due.
int xfer_block_paced(size_t n, xfer_ticker& t);

// The book-keeping of one transfer's blocks: the counters after each block;
// a few times a second the idle alarm and the control connection; the speed
// limiter after each block, but only while a limit applies. The limit is
// looked up when the transfer starts and again only after a reload.
class xfer_pacer {
public:
    xfer_pacer(const char *path, int download);
    // After a block that counts n bytes: XFER_OK or XFER_ABORTED.
    int block(size_t n);
    // The last block() ran the timed work.
    bool ticked() const { return ticked_; }
    bool limited() const { return limited_; }

private:
    void refresh();
    const char *path_;
    int download_;
    xfer_ticker tick_;
    speed_limit limit_;
    bool limited_ = false;
    bool ticked_ = false;
};

// Waits until the data socket is ready for `events` (POLLIN or POLLOUT).
// The socket is non-blocking during a transfer, so a peer that stalls can't
// keep the session from hearing ABOR, STAT and NOOP: they are answered while
// we wait. XFER_ABORTED after an ABOR; XFER_FAILED (errno ETIMEDOUT) after
// 120 seconds without progress.
int xfer_wait(int sock, short events);
