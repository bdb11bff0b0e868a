// The shared clock of each section's speed limit (see section_pace.h).
#include "db/section_pace.h"

#include "process/append.h"
#include "process/globals.h"
#include "process/log.h"
#include "process/signals.h"
#include "process/util.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

pace_table *s_table; // the site's shared clocks, once mapped
pace_table s_own;    // this session's own, without them
bool s_tried;

// Not booked for a while, or booked "later" than now: the machine's clock
// restarted since.
bool untouched(int64_t booked_us, int64_t now_us) {
    return booked_us > now_us || now_us - booked_us > kPaceIdleUs;
}

} // namespace

uint64_t section_pace_key(unsigned line, const char *glob, int download) {
    uint64_t h = 1469598103934665603ULL; // FNV-1a
    auto mix = [&h](unsigned char c) {
        h ^= c;
        h *= 1099511628211ULL;
    };
    for (int i = 0; i < 4; ++i) mix(static_cast<unsigned char>(line >> (8 * i)));
    mix(download ? 'd' : 'u');
    for (const char *p = glob ? glob : ""; *p; ++p) mix(static_cast<unsigned char>(*p));
    return h ? h : 1;
}

int64_t pace_book(pace_table& t, int i, int64_t now_us, int64_t limit, size_t n) {
    if (limit <= 0) return now_us;
    // Rounded up: blocks of a few bytes at a few hundred bytes a second
    // never add up to more than the limit.
    int64_t cost = static_cast<int64_t>((static_cast<__int128>(n) * 1000000 + limit - 1) / limit);
    // The clock is read before its booking time: a session that sees the
    // time of a booking made meanwhile fails the exchange below (its clock
    // is older) and reads again, so a stale clock is never booked on as if
    // it ran. One that reads a booking whose time is not yet written may
    // start the clock again over it: one block, and only on a clock that
    // stood for a minute.
    int64_t busy = __atomic_load_n(&t.clock[i].busy_us, __ATOMIC_ACQUIRE);
    bool restart = untouched(__atomic_load_n(&t.booked_us[i], __ATOMIC_ACQUIRE), now_us);
    for (;;) {
        // Time nobody booked is gone but for a moment's slack.
        int64_t from = restart ? now_us - kPaceSlackUs : std::max(busy, now_us - kPaceSlackUs);
        int64_t until = from + cost;
        if (__atomic_compare_exchange_n(&t.clock[i].busy_us, &busy, until, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE)) {
            __atomic_store_n(&t.booked_us[i], now_us, __ATOMIC_RELEASE);
            return until;
        }
        restart = false; // another session booked it just now: the clock runs
    }
}

int pace_clock_for(pace_table& t, uint64_t key, int64_t now_us) {
    const int home = static_cast<int>(key % kPaceClocks);
    for (int n = 0; n < kPaceClocks; ++n) {
        int i = (home + n) % kPaceClocks;
        uint64_t k = __atomic_load_n(&t.clock[i].key, __ATOMIC_ACQUIRE);
        if (k == key) return i;
        if (k != 0) continue;
        if (__atomic_compare_exchange_n(&t.clock[i].key, &k, key, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE) ||
            k == key)
            return i;
    }
    // Full: a clock untouched for a while changes hands.
    for (int n = 0; n < kPaceClocks; ++n) {
        int i = (home + n) % kPaceClocks;
        uint64_t k = __atomic_load_n(&t.clock[i].key, __ATOMIC_ACQUIRE);
        if (k == key) return i;
        if (untouched(__atomic_load_n(&t.booked_us[i], __ATOMIC_ACQUIRE), now_us) &&
            __atomic_compare_exchange_n(&t.clock[i].key, &k, key, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
            return i;
    }
    return home;
}

bool section_pace_attach() {
    if (s_tried) return s_table != nullptr;
    s_tried = true;
    std::string path = std::string(datapath) + "/pace";
    void *map = MAP_FAILED;
    {
        root_section root;
        kv::unique_fd fd = open_kept_file(path, O_RDWR | O_CREAT, 0600, "pace file");
        struct stat st;
        if (fd.ok() && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
            (st.st_size >= static_cast<off_t>(kPaceFileSize) || ftruncate(fd.get(), kPaceFileSize) == 0))
            map = mmap(nullptr, kPaceFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    }
    if (map == MAP_FAILED) {
        error_log("Speed limits of sections can't be shared (%s: %s): each transfer keeps to them alone",
                  path.c_str(), strerror(errno));
        return false;
    }
    s_table = static_cast<pace_table *>(map);
    return true;
}

int64_t section_pace_book(uint64_t key, int64_t limit, size_t n) {
    int64_t now = monotonic_us();
    pace_table& t = section_pace_attach() ? *s_table : s_own;
    return pace_book(t, pace_clock_for(t, key, now), now, limit, n);
}
