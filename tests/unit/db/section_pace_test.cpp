#include "db/section_pace.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr int64_t kT0 = 5'000'000'000LL; // any monotonic time

TEST(SectionPace, OneSessionAloneGetsTheWholeLimit) {
    pace_clock c{1, 0};
    // 1 MB/s, 64 KB blocks: the first block may go at once (slack), then
    // each block ends its booking 65536 us later.
    int64_t now = kT0;
    int64_t first = pace_book(c, now, 1 << 20, 65536);
    EXPECT_EQ(first, kT0 - kPaceSlackUs + 62500);
    int64_t until = first;
    for (int i = 0; i < 32; ++i) {
        now = std::max(now, until);
        until = pace_book(c, now, 1 << 20, 65536);
    }
    // 33 blocks of 1/16 s: 2 MB in about two seconds, less the slack.
    EXPECT_EQ(until, kT0 - kPaceSlackUs + 33 * 62500);
}

TEST(SectionPace, SessionsShareOneClock) {
    // Three sessions book in turn on one clock: together they keep the
    // limit, each waits for the others' blocks too.
    pace_clock c{1, 0};
    std::vector<int64_t> until(3, kT0);
    int64_t last = 0;
    for (int round = 0; round < 10; ++round)
        for (int s = 0; s < 3; ++s) last = until[s] = pace_book(c, until[s], 1000000, 100000);
    // 30 blocks of 100 KB at 1 MB/s: 3 seconds of the limit.
    EXPECT_EQ(last, kT0 - kPaceSlackUs + 3000000);
}

TEST(SectionPace, IdleTimeIsNotSavedUp) {
    pace_clock c{1, kT0};
    // Ten idle seconds later only the slack is left to use at once.
    EXPECT_EQ(pace_book(c, kT0 + 10000000, 1000000, 1000), kT0 + 10000000 - kPaceSlackUs + 1000);
    // A booking from before a restart of the clock (far ahead) is dropped.
    pace_clock stale{1, kT0 + 3600LL * 1000000};
    EXPECT_EQ(pace_book(stale, kT0, 1000000, 1000), kT0 + 1000);
}

TEST(SectionPace, ClocksByKey) {
    std::vector<pace_clock> table(kPaceClocks, pace_clock{0, 0});
    uint64_t a = section_pace_key(0, "/site/a/*", 1), b = section_pace_key(0, "/site/a/*", 0);
    EXPECT_NE(a, b); // downloads and uploads keep apart
    EXPECT_NE(a, section_pace_key(1, "/site/a/*", 1));
    pace_clock& ca = pace_clock_for(table.data(), a, kT0);
    EXPECT_EQ(ca.key, a);
    EXPECT_EQ(&pace_clock_for(table.data(), a, kT0), &ca);
    EXPECT_NE(&pace_clock_for(table.data(), b, kT0), &ca);
    // A full table hands out a clock idle for a minute, else shares.
    for (uint64_t k = 100; k < 100 + kPaceClocks; ++k) pace_clock_for(table.data(), k, kT0).busy_us = kT0;
    uint64_t late = 999;
    pace_clock& shared = pace_clock_for(table.data(), late, kT0);
    EXPECT_NE(shared.key, late);
    pace_clock& taken = pace_clock_for(table.data(), late, kT0 + 61LL * 1000000);
    EXPECT_EQ(taken.key, late);
}

} // namespace
