// The shared clock of each section's speed limit. Every session of the site
// maps one small file, `<datapath>/pace`: one record per `speed_limit` line
// and direction, holding the time up to which the section's limit is already
// spoken for. A block of n bytes books n / limit seconds on that clock and
// its sender waits until its booking ends, so the matching transfers of a
// section together move at most the limit, a session alone gets all of it,
// and a session that books less (its client reads slowly) leaves the rest to
// the others. Only this daemon reads the file; it is root's, mode 0600, and
// mapped before the session gives root up.
#pragma once
#include <cstddef>
#include <cstdint>

struct pace_clock {
    uint64_t key;    // which line and direction (section_pace_key), 0: free
    int64_t busy_us; // monotonic microseconds up to which the limit is booked
};
static_assert(sizeof(pace_clock) == 16);
constexpr int kPaceClocks = 64;
constexpr size_t kPaceFileSize = kPaceClocks * sizeof(pace_clock);

// Bandwidth left unused for up to this long may still be used at once (a
// session's block takes a moment to send; its clock must not lose that).
constexpr int64_t kPaceSlackUs = 100000;
// A booking further ahead than this is no booking of this boot (the file
// outlived a restart of the machine's clock): the clock starts again.
constexpr int64_t kPaceAheadMaxUs = 10000000;

// The key of a `speed_limit` line (its place among the lines and its
// pattern) and a direction; never 0.
uint64_t section_pace_key(unsigned line, const char *glob, int download);
// Books n bytes at `limit` bytes a second on clock c at time now_us (same
// clock): returns the time the booking ends, which the sender waits for.
// Lock-free: many sessions book on one clock at once.
int64_t pace_book(pace_clock& c, int64_t now_us, int64_t limit, size_t n);
// The clock of key in a table of kPaceClocks records, claimed on first use;
// a full table hands out a clock idle for a minute, else the key's own place
// (two sections then share one limit: never more than either allows).
pace_clock& pace_clock_for(pace_clock *table, uint64_t key, int64_t now_us);
// Maps the site's pace file (as root): true when the shared clocks are there.
// Without them (the file can't be opened; logged once) sessions book on a
// clock of their own, so each still keeps to the limit alone.
bool section_pace_attach();
// Books n bytes for key at limit now: the monotonic microseconds to wait for.
int64_t section_pace_book(uint64_t key, int64_t limit, size_t n);
