/*
 * Table tests for the login helpers: check_email's verdict on addresses with its 530 refusal, and
 * seconds_online_today's daily total, computed with TZ forced to UTC and restored afterwards.
 */
#include "capture.h"
#include "session/login.h"
#include "session/session.h"

#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <string>

TEST(Login, EmailPasswords) {
    struct {
        const char *text;
        int result;
    } cases[] = {
        {"me@example.org", 0}, {"a@b", 0},     {"@example.org", 1}, {"me@", 1},
        {"me@@example.org", 1}, {"a@b@c", 1}, {"plain", 1},        {"", 1},
    };
    for (const auto& c : cases) {
        reply_capture cap;
        EXPECT_EQ(check_email(c.text), c.result) << c.text;
        // rfind at position 0 is a prefix test: a 530 reply exists exactly when the address is
        // refused.
        EXPECT_EQ(cap.text().rfind("530 ", 0) == 0, c.result == 1) << c.text;
    }
}

TEST(Session, SecondsOnlineToday) {
    const char *tz = getenv("TZ");
    // Copied, since the setenv calls below may invalidate the pointer getenv returned.
    std::string saved = tz ? tz : "";
    setenv("TZ", "UTC", 1);
    tzset();
    const time_t day = 1767571200; // 2026-01-05 00:00 UTC
    struct {
        time_t login, now;
        int64_t before, expected;
    } cases[] = {
        {day + 3600, day + 3600 + 600, 100, 700},       // same day: added
        {day - 600, day + 1200, 5000, 1200},            // 23:50 to 00:20: since midnight
        {day - 86400 * 3, day + 30, 5000, 30},          // days ago
        {day + 7200, day + 3600, 100, 100},             // clock stepped back an hour: nothing taken off
    };
    for (const auto& c : cases)
        EXPECT_EQ(seconds_online_today(c.login, c.now, c.before), c.expected) << c.login << " " << c.now;
    if (tz) setenv("TZ", saved.c_str(), 1);
    else unsetenv("TZ");
    // tzset again so the restored zone takes effect for later tests.
    tzset();
}
