// The one wait of the daemon: see bounded_wait.h.
#include "process/bounded_wait.h"

#include "process/signals.h"
#include "process/util.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <ctime>

namespace {

// How often a wait that cannot be woken by the end request (signals held,
// a blocking lock call) looks for it.
constexpr long kLookMs = 100;

timespec as_timespec(long ms) { return timespec{ms / 1000, (ms % 1000) * 1000000L}; }

// The ending signals held for the scope: the question and the wait's
// start are then one step. `outside` is the caller's mask, which the wait
// itself lets in.
class ending_held {
public:
    ending_held() {
        sigset_t ending;
        ending_signal_set(&ending);
        sigprocmask(SIG_BLOCK, &ending, &outside);
        for (int sig = 1; sig < NSIG; ++sig)
            if (sigismember(&ending, sig) && sigismember(&outside, sig)) caller_holds = true;
    }
    ~ending_held() { sigprocmask(SIG_SETMASK, &outside, nullptr); }
    ending_held(const ending_held &) = delete;
    ending_held &operator=(const ending_held &) = delete;
    sigset_t outside;
    bool caller_holds = false;
};

volatile sig_atomic_t s_lock_tick;
void on_lock_tick(int) { s_lock_tick = 1; }

} // namespace

wait_deadline wait_deadline::in_ms(long ms) { return wait_deadline{monotonic_ms() + std::max(0L, ms)}; }

int wait_deadline::left_ms() const {
    long long left = at_ms - monotonic_ms();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

wait_deadline wait_deadline::within(long ms) const { return wait_deadline{std::min(at_ms, in_ms(ms).at_ms)}; }

bool may_go_on(end_policy policy) {
    switch (policy) {
    case end_policy::settle:
        return true;
    case end_policy::notice:
        return !end_due() && !session_ending();
    case end_policy::hear:
        break;
    }
    return !end_due();
}

wait_result bounded_wait_any(pollfd *fds, int n, wait_deadline until, end_policy policy, const volatile int *wake) {
    ending_held held;
    for (;;) {
        if (!may_go_on(policy)) return wait_result::ended;
        if (wake && *wake) return wait_result::woken;
        long left = until.left_ms();
        if (left <= 0) return wait_result::timed_out;
        if (held.caller_holds && policy != end_policy::settle) left = std::min(left, kLookMs);
        timespec t = as_timespec(left);
        int k = ppoll(fds, static_cast<nfds_t>(n), &t, &held.outside);
        if (k > 0) return wait_result::ready;
        if (k < 0 && errno != EINTR) return wait_result::failed;
    }
}

wait_result bounded_wait(int fd, short events, wait_deadline until, end_policy policy, const volatile int *wake) {
    pollfd p{fd, events, 0};
    return bounded_wait_any(&p, 1, until, policy, wake);
}

wait_result bounded_pause(wait_deadline until, end_policy policy) {
    wait_result r = bounded_wait_any(nullptr, 0, until, policy);
    return r == wait_result::timed_out ? wait_result::ready : r;
}

wait_result bounded_lock(const std::function<int()> &take, wait_deadline until, end_policy policy) {
    if (!may_go_on(policy)) return wait_result::ended;
    const int sig = SIGRTMIN;
    // Installed once and left in place: a tick still on its way when a
    // wait ends must never meet the default action (the end of the
    // process). Nothing else in the daemon uses the signal.
    static bool installed = false;
    if (!installed) {
        struct sigaction sa {};
        sa.sa_handler = on_lock_tick;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0; // no SA_RESTART: the tick must cut the call
        if (sigaction(sig, &sa, nullptr) != 0) return wait_result::failed;
        installed = true;
    }
    sigevent sev{};
    sev.sigev_notify = SIGEV_SIGNAL;
    sev.sigev_signo = sig;
    timer_t timer;
    if (timer_create(CLOCK_MONOTONIC, &sev, &timer) != 0) return wait_result::failed;
    sigset_t only, old_mask;
    sigemptyset(&only);
    sigaddset(&only, sig);
    sigprocmask(SIG_UNBLOCK, &only, &old_mask);
    // The tick cuts the call every 0.1 s (and at once, should it come
    // before the call sleeps, at the next one).
    itimerspec its{as_timespec(kLookMs), as_timespec(std::min<long>(kLookMs, std::max(1, until.left_ms())))};
    timer_settime(timer, 0, &its, nullptr);
    wait_result r;
    for (;;) {
        if (take() == 0) {
            r = wait_result::ready;
            break;
        }
        if (errno != EINTR) {
            r = wait_result::failed;
            break;
        }
        if (!may_go_on(policy)) {
            r = wait_result::ended;
            break;
        }
        if (until.passed()) {
            r = wait_result::timed_out;
            break;
        }
    }
    int err = errno;
    timer_delete(timer);
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    errno = err;
    return r;
}
