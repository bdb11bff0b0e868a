// flock() with a deadline: the kernel queues the waiters of a lock and
// wakes the next when it is given back (or its holder dies), but a
// blocking flock() knows no time limit of its own.
#pragma once

// Takes an exclusive flock on fd within `ms` milliseconds: true when taken.
// The wait is the house's (bounded_lock): it ends early when an end is
// asked for, also when the caller holds signals.
bool flock_within(int fd, long ms);

// `ms`, cut so that a wait of that long ends well before the pending alarm
// (the command's time-out, whose handler ends the session): a waiter whose
// wait runs out can still answer. Unchanged when no alarm is pending.
long wait_within_alarm(long ms);
