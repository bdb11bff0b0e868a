// Book-keeping of the transfer loops, paced by time (see xferpace.h).
#include "transfer/xferpace.h"

#include "accounts/userrec.h"
#include "process/bounded_wait.h"
#include "process/globals.h"
#include "process/util.h"
#include "transfer/oob.h"
#include "transfer/xferloop.h"
#include "transfer/xferslot.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <unistd.h>

int xfer_block_paced(size_t n, xfer_ticker& t) {
    xfer.byte_count += static_cast<int64_t>(n);
    slot_add_bytes(n, static_cast<uint64_t>(xfer.byte_count));
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    long long now = static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    if (now < t.next_ms) return XFER_OK;
    t.next_ms = now + kXferTickMs;
    alarm(kXferAlarm);
    return xfer_stop_of(check_for_cmd());
}

xfer_pacer::xfer_pacer(const char *path, int download) : path_(path), download_(download) { refresh(); }

void xfer_pacer::refresh() {
    speed_limit_refresh(limit_, path_, download_);
    bool was = limited_;
    limited_ = speed_limit_applies(limit_, download_ ? uf.max_dlspeed : uf.max_ulspeed);
    // A limit that a reload brings into a running transfer counts from now,
    // not from the transfer's start: the unlimited bytes are no debt.
    if (limited_ && !was && tick_.next_ms) slot_restart_window();
}

int xfer_wait_until(long long until) {
    for (;;) {
        long long left = until - monotonic_us();
        if (left <= 0) return XFER_OK;
        bounded_pause(wait_deadline::in_ms(static_cast<long>(std::min<long long>(left / 1000 + 1, kXferTickMs))));
        alarm(kXferAlarm);
        if (int rc = xfer_stop_of(check_for_cmd()); rc != XFER_OK) return rc;
    }
}

size_t xfer_pacer::block_size(size_t room) const { return limited_ ? std::min(room, paced_block()) : room; }

size_t xfer_pacer::buffer_size(size_t unlimited) const {
    return limited_ ? std::max(unlimited, paced_block()) : unlimited;
}

size_t xfer_pacer::paced_block() const {
    size_t block = shrunk_ ? std::min(shrunk_, full_block()) : full_block();
    // Large blocks in whole pages: file reads stay aligned.
    if (block >= 16 * 4096) block &= ~static_cast<size_t>(4095);
    return std::max(kPacedBlockMin, block);
}

size_t xfer_pacer::full_block() const {
    uint64_t user = download_ ? uf.max_dlspeed : uf.max_ulspeed;
    uint64_t rate = user ? user : UINT64_MAX;
    if (limit_.section > 0) rate = std::min(rate, static_cast<uint64_t>(limit_.section));
    return static_cast<size_t>(std::clamp<uint64_t>(rate / 32, kPacedBlockMin, kPacedBlockMax));
}

int xfer_pacer::block(size_t n) {
    long long before = tick_.next_ms;
    bool was_limited = limited_;
    if (int rc = xfer_block_paced(n, tick_); rc != XFER_OK) return rc;
    ticked_ = tick_.next_ms != before;
    if (ticked_) refresh(); // a reload may have brought or taken a limit
    // A block moved before a reload brought the limit is no debt.
    if (!limited_ || !was_limited) return XFER_OK;
    int64_t until = rate_wait_until(limit_, path_, download_ ? uf.max_dlspeed : uf.max_ulspeed, download_, n);
    // Each of many sessions sharing a section waits for the others' blocks:
    // blocks shrink to what the wait shows its share moves in kPacedWaitUs,
    // and grow back while the wait is short.
    long long wait = until ? until - monotonic_us() : 0;
    size_t now_block = paced_block();
    if (wait > kPacedWaitUs)
        shrunk_ = static_cast<size_t>(static_cast<double>(now_block) * kPacedWaitUs / static_cast<double>(wait));
    else if (shrunk_ && wait < kPacedWaitUs / 2)
        shrunk_ = now_block + now_block / 4 + 1 >= full_block() ? 0 : now_block + now_block / 4 + 1;
    return until ? xfer_wait_until(until) : XFER_OK;
}
