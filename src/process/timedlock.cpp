#include "process/timedlock.h"

#include "process/bounded_wait.h"
#include "process/util.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <sys/file.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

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
    return bounded_lock([fd] { return flock(fd, LOCK_EX); }, wait_deadline::in_ms(ms)) == wait_result::ready;
}
