#include "process/timedlock.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

long elapsed_ms(std::chrono::steady_clock::time_point since) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

// A child holding an exclusive flock on the file for `ms`, then exiting;
// returns once it holds it.
pid_t hold_in_child(const char *path, long ms) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(path, O_RDONLY);
        if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
        (void)!write(ready[1], "x", 1);
        usleep(static_cast<useconds_t>(ms * 1000));
        _exit(0);
    }
    char c;
    (void)!read(ready[0], &c, 1);
    close(ready[0]);
    close(ready[1]);
    return pid;
}

TEST(TimedLock, TakesAFreeLockWaitsForAReleaseAndGivesUpAtTheDeadline) {
    char path[] = "/tmp/kvtimedlockXXXXXX";
    int made = mkstemp(path);
    ASSERT_GE(made, 0);
    close(made);

    int fd = open(path, O_RDONLY);
    EXPECT_TRUE(flock_within(fd, 0)); // free: at once
    close(fd);

    // Held throughout: false once the deadline has passed, not long after.
    pid_t holder = hold_in_child(path, 2000);
    fd = open(path, O_RDONLY);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(flock_within(fd, 300));
    long waited = elapsed_ms(start);
    EXPECT_GE(waited, 290);
    EXPECT_LT(waited, 1000);
    // The holder dies: the lock is ours at once, well before the deadline.
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    start = std::chrono::steady_clock::now();
    EXPECT_TRUE(flock_within(fd, 5000));
    EXPECT_LT(elapsed_ms(start), 1000);
    close(fd);

    // Released while we wait.
    holder = hold_in_child(path, 200);
    fd = open(path, O_RDONLY);
    start = std::chrono::steady_clock::now();
    EXPECT_TRUE(flock_within(fd, 5000));
    EXPECT_LT(elapsed_ms(start), 2000);
    close(fd);
    waitpid(holder, nullptr, 0);
    // A signal handler of its own stays: a late timer signal ends nothing.
    raise(SIGRTMIN);
    unlink(path);
}

} // namespace
