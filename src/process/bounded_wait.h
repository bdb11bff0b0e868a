// The one wait of the daemon. Whatever a session waits on (a socket, a
// pipe, a child's pidfd, a lock, or only time) it waits through here: with
// a deadline, and with a policy for an end asked for meanwhile (a signal,
// the idle alarm). No wait without a deadline; nothing waits under the site
// lock.
#pragma once
#include <functional>
#include <poll.h>

// A moment on the monotonic clock that a wait may not pass.
struct wait_deadline {
    long long at_ms;
    static wait_deadline in_ms(long ms);
    // Milliseconds left (0 once passed, at most INT_MAX).
    int left_ms() const;
    bool passed() const { return left_ms() <= 0; }
    // The earlier of this one and `ms` from now.
    wait_deadline within(long ms) const;
};

// What a wait does with an end asked for.
enum class end_policy {
    hear,   // it stops at once (wait_result::ended)
    settle, // a settlement or the session end: only its deadline stops it
    // Also inside a settlement or the session end: an end asked for, or
    // the session end begun, stops the wait (wait_result::ended). The
    // caller hears it once, gives what it waits for a last short deadline,
    // and waits on under settle.
    notice,
};

// woken: the flag the caller gave was raised (by a handler) meanwhile.
enum class wait_result { ready, timed_out, ended, failed, woken };

// The one question before and inside every wait and loop: may I go on? No
// when an end was asked for (or an ending signal waits, held back by a
// privileged section) and may run now, that is unless a settlement or the
// session end itself is running; always yes under end_policy::settle;
// under end_policy::notice no as soon as an end was asked for or has begun.
bool may_go_on(end_policy policy = end_policy::hear);

// Waits until one of `fds` is ready (its revents set), the deadline passes,
// or, under end_policy::hear, an end is asked for. The ending signals are
// held between the question and the wait and let in only inside it, so
// none slips through between them. Signals the caller holds (a privileged
// section) stay held; the wait then looks for a held-back one every 0.1 s.
// `wake`, when given, is a flag a handler raises: the wait returns woken
// as soon as it is set, with the same care as for the end request.
wait_result bounded_wait_any(pollfd *fds, int n, wait_deadline until, end_policy policy = end_policy::hear,
                         const volatile int *wake = nullptr);
wait_result bounded_wait(int fd, short events, wait_deadline until, end_policy policy = end_policy::hear,
                         const volatile int *wake = nullptr);
// Only time: a pause between tries.
wait_result bounded_pause(wait_deadline until, end_policy policy = end_policy::hear);
// A lock whose call blocks (flock, F_SETLKW, semop): `take` makes the
// blocking call and returns 0 once the lock is held, or -1 with errno. A
// timer of the wait's own cuts the call every 0.1 s to look at the deadline
// and the end request, also where the caller holds signals. ready: taken;
// failed: `take` failed with errno other than EINTR.
wait_result bounded_lock(const std::function<int()> &take, wait_deadline until,
                         end_policy policy = end_policy::hear);
