#include "process/bounded_wait.h"

#include "process/globals.h"
#include "process/hooks.h"
#include "process/signals.h"

#include "kvtest.h"

#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <optional>
#include <unistd.h>

namespace {

long ms_since(std::chrono::steady_clock::time_point since) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

// In a child: a logged-in user's session (uid 500 running as nobody).
void become_user() {
    install_signal_handlers();
    userid = 500;
    if (seteuid(65534) != 0) _exit(9);
}

// Each case runs in a child that becomes a session, waits on a pipe nobody
// writes to (2 s deadline) and exits with the wait's result (+ 10 when it
// took more than 1 s).
struct wait_case {
    const char *name;
    void (*before)();     // what happens before the wait
    end_policy policy;
    bool in_settlement;   // the wait runs inside a settlement
    int result;           // the wait_result the wait must give
    bool slow;            // whether it runs to its deadline
};

void nothing() {}
void asked_before() { raise(SIGTERM); }
// A SIGTERM that lands later, while the wait sleeps.
void asked_during() {
    struct itimerval t {{0, 0}, {0, 200000}};
    signal(SIGALRM, alarmsig);
    setitimer(ITIMER_REAL, &t, nullptr);
}

TEST(BoundedWaitDeathTest, HearsTheEndAskedBeforeOrDuringItAndKeepsItsDeadline) {
    const wait_case cases[] = {
        {"nothing happens: the deadline", nothing, end_policy::hear, false, static_cast<int>(wait_result::timed_out),
         true},
        {"asked before the wait", asked_before, end_policy::hear, false, static_cast<int>(wait_result::ended), false},
        {"the idle alarm during the wait", asked_during, end_policy::hear, false, static_cast<int>(wait_result::ended),
         false},
        // Inside a settlement only notice stops for the end (a hook
        // program's last call); hear and settle keep the deadline.
        {"settlement, notice", asked_during, end_policy::notice, true, static_cast<int>(wait_result::ended), false},
        {"settlement, hear", asked_during, end_policy::hear, true, static_cast<int>(wait_result::timed_out), true},
        {"settlement, settle", asked_during, end_policy::settle, true, static_cast<int>(wait_result::timed_out), true},
    };
    for (const wait_case &c : cases) {
        temp_site site;
        EXPECT_EXIT(
            {
                become_user();
                int p[2];
                if (pipe(p) != 0) _exit(99);
                std::optional<settlement> settling_now;
                if (c.in_settlement) settling_now.emplace();
                c.before();
                auto start = std::chrono::steady_clock::now();
                wait_result r = bounded_wait(p[0], POLLIN, wait_deadline::in_ms(2000), c.policy);
                _exit(static_cast<int>(r) + (ms_since(start) > 1000 ? 10 : 0));
            },
            ::testing::ExitedWithCode(c.result + (c.slow ? 10 : 0)), "")
            << c.name;
    }
}

TEST(BoundedWaitDeathTest, SettlementWaitsRunToTheirDeadlineAndAHeldBackEndIsSeen) {
    temp_site site;
    EXPECT_EXIT(
        {
            become_user();
            int p[2];
            if (pipe(p) != 0) _exit(99);
            raise(SIGTERM);
            wait_result settled = bounded_wait(p[0], POLLIN, wait_deadline::in_ms(300), end_policy::settle);
            if (settled != wait_result::timed_out) _exit(1);
            _exit(may_go_on() ? 2 : 0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            become_user();
            int p[2];
            if (pipe(p) != 0) _exit(99);
            auto start = std::chrono::steady_clock::now();
            wait_result r;
            {
                // The signal stays held in the section; the wait still sees it.
                root_section root;
                raise(SIGTERM);
                r = bounded_wait(p[0], POLLIN, wait_deadline::in_ms(3000));
            }
            _exit(r == wait_result::ended && ms_since(start) < 1000 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(BoundedWaitDeathTest, AnEndHeldBackTillTheSessionEndSaysWhy) {
    // A wait that saw a held-back end ends the session from inside the
    // section: the end still logs the cause and exits as any other.
    temp_site site;
    EXPECT_EXIT(
        {
            become_user();
            root_section root;
            raise(SIGTERM);
            end_session(0);
        },
        ::testing::ExitedWithCode(255), "");
    EXPECT_NE(site.log("error.log").find("terminated from outside"), std::string::npos) << site.log("error.log");
}

} // namespace

