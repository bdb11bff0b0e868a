// Real process ids for tests of code that asks whether a process lives: the
// online table frees the slot of a process that is gone, so a slot that must
// count needs a process behind it.
#pragma once
#include <csignal>
#include <cstdint>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// A pid that surely names no process (a child that ended and was reaped).
inline pid_t dead_pid() {
    pid_t p = fork();
    if (p == 0) _exit(0);
    waitpid(p, nullptr, 0);
    return p;
}

// Idle children that live as long as the object.
class live_pids {
public:
    live_pids() = default;
    live_pids(const live_pids &) = delete;
    live_pids &operator=(const live_pids &) = delete;
    ~live_pids() {
        for (pid_t p : pids_) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
    }
    uint32_t add() {
        pid_t p = fork();
        if (p == 0) {
            for (;;) pause();
        }
        pids_.push_back(p);
        return static_cast<uint32_t>(p);
    }

private:
    std::vector<pid_t> pids_;
};
