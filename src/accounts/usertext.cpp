// Text and period helpers of the user records: trim, commafmt, the starts of
// the statistics periods, the tagline rule and the login window.
#include "accounts/usertext.h"

#include "accounts/userrec.h"
#include "process/config.h"
#include "process/globals.h"
#include "process/util.h"

#include <cctype>
#include <cstring>

// Works in place: leading and trailing whitespace go, and each inner run of whitespace becomes one
// blank, so "  a \t b  " becomes "a b". A null pointer is returned as it is. Writing never
// overtakes reading, because out only moves when in has moved at least as far.
char *trim(char *s) {
    if (!s) return s;
    const char *in = s;
    char *out = s;
    while (*in && isspace(static_cast<unsigned char>(*in))) ++in;
    while (*in) {
        while (*in && !isspace(static_cast<unsigned char>(*in))) *out++ = *in++;
        while (*in && isspace(static_cast<unsigned char>(*in))) ++in;
        // The joining blank is written only when another word follows, so no blank is left at the
        // end.
        if (*in) *out++ = ' ';
    }
    *out = 0;
    return s;
}

// Digits are made lowest first into rev, with a comma before each new group of three, then copied
// back reversed: 1234567 gives "1,234,567" and 0 gives "0". rev is large enough for the largest
// uint64_t, which has 20 digits and 6 commas.
int commafmt(char *buf, size_t size, uint64_t value) {
    char rev[32];
    size_t n = 0;
    int digits = 0;
    do {
        if (digits && digits % 3 == 0) rev[n++] = ',';
        rev[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
        ++digits;
    } while (value);
    // The text must fit with its terminator. When it does not, buf is left empty (if it has any
    // room) and 0 is returned instead of the length.
    if (size < 2 || n + 1 > size) {
        if (size) buf[0] = 0;
        return 0;
    }
    for (size_t i = 0; i < n; ++i) buf[i] = rev[n - 1 - i];
    buf[n] = 0;
    return static_cast<int>(n);
}

static time_t site_midnight(bool first_of_month) {
    // zonecorr is added before the time is broken down, so the midnight is the one of the shifted
    // clock.
    time_t now = time(nullptr) + zonecorr;
    struct tm tm;
    localtime_r(&now, &tm);
    tm.tm_sec = tm.tm_min = tm.tm_hour = 0;
    if (first_of_month) tm.tm_mday = 1;
    // -1 lets mktime decide whether daylight saving applies on the rebuilt date.
    tm.tm_isdst = -1;
    return mktime(&tm);
}

time_t daystart() { return site_midnight(false); }
time_t monthstart() { return site_midnight(true); }

time_t weekstart() {
    time_t day = daystart();
    struct tm tm;
    localtime_r(&day, &tm);
    // With euro set, weeks start on Monday: Sunday (0) goes back 6 days and Wednesday (3) goes
    // back 2. Otherwise they start on Sunday and go back tm_wday days.
    int back = euro ? (tm.tm_wday + 6) % 7 : tm.tm_wday;
    return day - static_cast<time_t>(back) * 86400;
}

int check_tagline() {
    acl_entry *cursor = nullptr;
    acl_entry *e = getaclentry("tagline", &cursor);
    // 1 only when the first "tagline" entry has an argument that equals the session user's tagline
    // exactly, case included.
    return e && e->arg[0] && field(uf.tagline) == std::string_view(e->arg[0]) ? 1 : 0;
}

bool account_text_ok(std::string_view text) {
    // Refused when the text holds a '#' or when printable() would change it in any way.
    return text.find('#') == std::string_view::npos && printable(text) == text;
}

int in_timeframe(int start, int end) {
    // An hour outside 0..23, or equal start and end, means there is no window, so the time always
    // counts as inside.
    if (start < 0 || start > 23 || end < 0 || end > 23 || start == end) return 1;
    time_t now = time(nullptr) + zonecorr;
    struct tm tm;
    localtime_r(&now, &tm);
    return in_timeframe_hour(start, end, tm.tm_hour);
}

int in_timeframe_hour(int start, int end, int hour) {
    if (start < 0 || start > 23 || end < 0 || end > 23 || start == end) return 1;
    // A same-day window includes start and excludes end: 9..17 holds 9 and 16 but not 17.
    if (start < end) return hour >= start && hour < end;
    // The window wraps past midnight: 22..6 holds 23 and 3 but not 6 or 12.
    return hour >= start || hour < end;
}
