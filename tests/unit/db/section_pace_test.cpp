#include "db/section_pace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int64_t kT0 = 5'000'000'000LL; // any monotonic time
constexpr int64_t kSec = 1000000;

// A table whose clock 0 is booked up to busy, last booked at booked.
std::unique_ptr<pace_table> table_with(int64_t busy, int64_t booked) {
    auto t = std::make_unique<pace_table>();
    t->clock[0] = pace_clock{1, busy};
    t->booked_us[0] = booked;
    return t;
}

TEST(SectionPace, OneSessionAloneGetsTheWholeLimit) {
    auto t = table_with(0, 0);
    // 1 MB/s, 64 KB blocks: the first block may go at once (slack), then
    // each block ends its booking 65536 us later.
    int64_t now = kT0;
    int64_t first = pace_book(*t, 0, now, 1 << 20, 65536);
    EXPECT_EQ(first, kT0 - kPaceSlackUs + 62500);
    int64_t until = first;
    for (int i = 0; i < 32; ++i) {
        now = std::max(now, until);
        until = pace_book(*t, 0, now, 1 << 20, 65536);
    }
    // 33 blocks of 1/16 s: 2 MB in about two seconds, less the slack.
    EXPECT_EQ(until, kT0 - kPaceSlackUs + 33 * 62500);
}

TEST(SectionPace, SessionsShareOneClock) {
    // Three sessions book in turn on one clock: together they keep the
    // limit, each waits for the others' blocks too.
    auto t = table_with(0, 0);
    std::vector<int64_t> until(3, kT0);
    int64_t last = 0;
    for (int round = 0; round < 10; ++round)
        for (int s = 0; s < 3; ++s) last = until[s] = pace_book(*t, 0, until[s], 1000000, 100000);
    // 30 blocks of 100 KB at 1 MB/s: 3 seconds of the limit.
    EXPECT_EQ(last, kT0 - kPaceSlackUs + 3000000);
}

// Where a booking of 1000 bytes at 1 MB/s starts, by how far ahead the
// clock is booked and when it was last booked (both relative to now).
struct restart_case {
    const char *what;
    int64_t busy, booked, from;
};

class SectionPaceRestart : public testing::TestWithParam<restart_case> {};

TEST_P(SectionPaceRestart, BacklogHoldsStaleClockStartsAgain) {
    const restart_case& c = GetParam();
    auto t = table_with(kT0 + c.busy, kT0 + c.booked);
    EXPECT_EQ(pace_book(*t, 0, kT0, 1000000, 1000), kT0 + c.from + 1000) << c.what;
    EXPECT_EQ(t->booked_us[0], kT0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SectionPaceRestart,
    testing::Values(
        // 50 sessions' blocks ahead of a low limit: the backlog is kept.
        restart_case{"backlog", 50 * kSec, -kSec / 10, 50 * kSec},
        restart_case{"backlog_booked_59s_ago", 90 * kSec, -59 * kSec, 90 * kSec},
        // Ten idle seconds: only the slack is left to use at once.
        restart_case{"idle", -10 * kSec, -10 * kSec, -kPaceSlackUs},
        // Booked at a time still to come: from before the clock restarted.
        restart_case{"restarted_clock", 3600 * kSec, 3000 * kSec, -kPaceSlackUs},
        restart_case{"restarted_clock_booked_behind", 3600 * kSec, kSec, -kPaceSlackUs},
        // Untouched for over a minute, whatever its booking says.
        restart_case{"untouched_a_minute", 3600 * kSec, -61 * kSec, -kPaceSlackUs}),
    [](const testing::TestParamInfo<restart_case>& i) { return std::string(i.param.what); });

TEST(SectionPace, BookingsAtOneInstantAllCount) {
    // Eight sessions book one clock at the same moment, over and over:
    // not one booking may be lost, or the section moves more than its limit.
    constexpr int kThreads = 8, kEach = 20000;
    auto t = table_with(kT0, kT0);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) {
            }
            for (int n = 0; n < kEach; ++n) pace_book(*t, 0, kT0, 1000000, 1000);
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(t->clock[0].busy_us, kT0 + int64_t{kThreads} * kEach * 1000);
}

TEST(SectionPace, ClocksByKey) {
    auto t = std::make_unique<pace_table>();
    uint64_t a = section_pace_key(0, "/site/a/*", 1), b = section_pace_key(0, "/site/a/*", 0);
    EXPECT_NE(a, b); // downloads and uploads keep apart
    EXPECT_NE(a, section_pace_key(1, "/site/a/*", 1));
    int ca = pace_clock_for(*t, a, kT0);
    EXPECT_EQ(t->clock[ca].key, a);
    EXPECT_EQ(pace_clock_for(*t, a, kT0), ca);
    EXPECT_NE(pace_clock_for(*t, b, kT0), ca);
    // A full table hands out a clock untouched for a minute, else shares.
    for (uint64_t k = 100; k < 100 + kPaceClocks; ++k) pace_book(*t, pace_clock_for(*t, k, kT0), kT0, 1000, 1);
    uint64_t late = 999;
    EXPECT_NE(t->clock[pace_clock_for(*t, late, kT0)].key, late);
    int taken = pace_clock_for(*t, late, kT0 + 61 * kSec);
    EXPECT_EQ(t->clock[taken].key, late);
    // Its old booking is no debt of the new section.
    EXPECT_EQ(pace_book(*t, taken, kT0 + 61 * kSec, 1000000, 1000), kT0 + 61 * kSec - kPaceSlackUs + 1000);
}

} // namespace
