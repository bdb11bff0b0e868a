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

// The pace file: the clocks, then the time each was last booked. Daemons
// built before the booking times map only the clocks (the first 1024
// bytes), which keep their place; the file grows, it never shrinks.
struct pace_table {
    pace_clock clock[kPaceClocks];
    int64_t booked_us[kPaceClocks]; // monotonic time of the clock's last booking
};
static_assert(sizeof(pace_table) == 1536 && offsetof(pace_table, booked_us) == 1024);
constexpr size_t kPaceFileSize = sizeof(pace_table);

// Bandwidth left unused for up to this long may still be used at once (a
// session's block takes a moment to send; its clock must not lose that).
constexpr int64_t kPaceSlackUs = 100000;
// A clock nobody booked for this long is free to start again (and, in a
// full table, to change hands).
constexpr int64_t kPaceIdleUs = 60 * 1000000LL;

// The key of a `speed_limit` line (its place among the lines and its
// pattern) and a direction; never 0.
uint64_t section_pace_key(unsigned line, const char *glob, int download);
// Books n bytes at `limit` bytes a second on clock i of t at time now_us
// (same clock): returns the time the booking ends, which the sender waits
// for. However far ahead a clock is booked, the backlog holds while
// sessions keep booking it; a clock untouched for a while, or last booked
// at a time still to come (the file outlived a restart of the machine's
// clock), starts again at now. Lock-free: many sessions book on one clock
// at once.
int64_t pace_book(pace_table& t, int i, int64_t now_us, int64_t limit, size_t n);
// The clock of key in t, claimed on first use; a full table hands out a
// clock untouched for a while, else the key's own place (two sections then
// share one limit: never more than either allows).
int pace_clock_for(pace_table& t, uint64_t key, int64_t now_us);
// Maps the site's pace file (as root): true when the shared clocks are there.
// Without them (the file can't be opened; logged once) sessions book on a
// clock of their own, so each still keeps to the limit alone.
bool section_pace_attach();
// Books n bytes for key at limit now: the monotonic microseconds to wait for.
int64_t section_pace_book(uint64_t key, int64_t limit, size_t n);
