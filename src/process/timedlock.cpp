#include "process/timedlock.h"

#include "process/signals.h"
#include "process/util.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <sys/file.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t s_timer_fired;

void on_timer(int) { s_timer_fired = 1; }

// What a waiter leaves between the end of its wait and the alarm: enough
// to answer and to write what it must on a loaded machine.
constexpr long kAlarmMarginMs = 3000;

} // namespace

long wait_within_alarm(long ms) {
    struct itimerval t {};
    if (getitimer(ITIMER_REAL, &t) != 0) return ms;
    long left = t.it_value.tv_sec * 1000L + t.it_value.tv_usec / 1000;
    if (left == 0) return ms; // none pending
    return std::max(0L, std::min(ms, left - kAlarmMarginMs));
}

bool flock_within(int fd, long ms) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK || ms <= 0) return false;
    const int sig = SIGRTMIN;
    // Installed once and left in place: a timer signal still on its way
    // when a wait ends must never meet the default action (the end of the
    // process). Nothing else in the daemon uses the signal.
    static bool installed = false;
    if (!installed) {
        struct sigaction sa {};
        sa.sa_handler = on_timer;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0; // no SA_RESTART: the signal must cut the wait
        if (sigaction(sig, &sa, nullptr) != 0) return false;
        installed = true;
    }
    sigevent sev{};
    sev.sigev_notify = SIGEV_SIGNAL;
    sev.sigev_signo = sig;
    timer_t timer;
    bool taken = false;
    if (timer_create(CLOCK_MONOTONIC, &sev, &timer) == 0) {
        sigset_t only, old_mask;
        sigemptyset(&only);
        sigaddset(&only, sig);
        sigprocmask(SIG_UNBLOCK, &only, &old_mask);
        // The timer fires at the deadline and every 10 ms after it, should
        // the first come before flock() sleeps.
        itimerspec its{{0, 10 * 1000000L}, {ms / 1000, (ms % 1000) * 1000000L}};
        timer_settime(timer, 0, &its, nullptr);
        long long deadline = monotonic_ms() + ms;
        for (;;) {
            if (flock(fd, LOCK_EX) == 0) {
                taken = true;
                break;
            }
            if (errno != EINTR || monotonic_ms() >= deadline || end_due()) break;
        }
        timer_delete(timer);
        sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    } else {
        // No timer to be had: look every millisecond instead.
        for (long long deadline = monotonic_ms() + ms; !taken && monotonic_ms() < deadline && !end_due();) {
            usleep(1000);
            taken = flock(fd, LOCK_EX | LOCK_NB) == 0;
        }
    }
    return taken;
}
