// The pace of a transfer loop's book-keeping. Counters move after every
// block; the idle alarm and the look at the control connection run a few
// times a second, so a fast transfer pays for those system calls by time,
// not per block; the speed limiter runs after every block, but only while a
// limit applies, and the limit is looked up once per transfer (again only
// after a reload). A limited transfer waits in steps of at most a tick,
// answering the control connection between them as an unlimited one does.
// Its blocks are about 1/32 of its rate (few system calls per megabyte at
// high rates) and shrink to what its share of a crowded section moves in a
// fraction of a second, so every session's data keeps flowing however many
// share a low limit.
#pragma once
#include "session/online.h"

#include <cstddef>

// How often a running transfer re-arms its idle alarm and looks at the
// control connection: ABOR, STAT and NOOP are answered within about this.
constexpr int kXferTickMs = 100;

struct xfer_ticker {
    long long next_ms = 0; // monotonic time of the next look; 0 = at the first block
};
// After a block of n bytes: byte_count and the online slot; when the tick
// is due, the alarm and the control connection. XFER_OK, XFER_ABORTED or
// XFER_ENDED.
int xfer_block_paced(size_t n, xfer_ticker& t);

// The bounds of a paced block. The floor is a byte: in a crowd a block is
// a fraction of a second of the session's share, so a section moves a few
// blocks a second per session whatever its limit, and the first blocks,
// sent before the clock knows of them, are a small part of the limit
// however many sessions start at once.
constexpr size_t kPacedBlockMin = 1;
constexpr size_t kPacedBlockMax = 1024 * 1024;
// The wait between paced blocks that the block size keeps below.
constexpr long long kPacedWaitUs = 400000;

// Waits until the monotonic microsecond `until`, in steps of at most a
// tick, answering the control connection after each: XFER_OK, or
// XFER_ABORTED when an ABOR was answered, XFER_ENDED when an end was asked.
int xfer_wait_until(long long until);

class xfer_pacer {
public:
    // path: the file shown in the online slot and matched by speed_limit.
    xfer_pacer(const char *path, int download);
    // After a block that counts n bytes: XFER_OK, XFER_ABORTED or XFER_ENDED.
    int block(size_t n);
    // The last block() ran the timed work.
    bool ticked() const { return ticked_; }
    // A speed limit applies (as of the last look).
    bool limited() const { return limited_; }
    // The block the loop moves next, into a buffer (or a sendfile or
    // splice chunk) of `room` bytes: all of it without a limit, else the
    // paced size, never more than room.
    size_t block_size(size_t room) const;
    // The buffer of a loop whose unlimited blocks are `unlimited` bytes:
    // large enough for a paced block too.
    size_t buffer_size(size_t unlimited) const;

private:
    void refresh();
    size_t full_block() const;  // 1/32 of the rate that applies
    size_t paced_block() const; // full_block(), or less while waits are long
    const char *path_;
    int download_;
    xfer_ticker tick_;
    speed_limit limit_;
    bool limited_ = false;
    bool ticked_ = false;
    size_t shrunk_ = 0; // the block while waits are long; 0: full_block()
};
