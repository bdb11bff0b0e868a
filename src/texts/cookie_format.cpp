// The two small formatters of the cookie language: short sizes and the
// "days, hours, minutes" age text.
#include "texts/cookie_format.h"

#include "process/globals.h"
#include "texts/cookie.h"

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Room for the largest 64-bit count ("17179869184.0GB"), not just the
// usual sizes.
static char hrsize_buf[32];
char lldhmbuf[64];

const char *hrsize(char *text, int copy_back) {
    uint64_t n = strtoull(text, nullptr, 10);
    // The unit is chosen on the count, the figure shows the real value to
    // one decimal: 5529600 bytes are 5.3MB, not the 5.0MB whole units give.
    double v = static_cast<double>(n);
    if (n > 2147483648ULL) snprintf(hrsize_buf, sizeof hrsize_buf, "%.1fGB", v / (1ULL << 30));
    else if (n > 5242880) snprintf(hrsize_buf, sizeof hrsize_buf, "%.1fMB", v / (1ULL << 20));
    else if (n <= 10240) snprintf(hrsize_buf, sizeof hrsize_buf, "%.1fB", v);
    else snprintf(hrsize_buf, sizeof hrsize_buf, "%.1fKB", v / (1ULL << 10));
    if (copy_back) memcpy(text, hrsize_buf, strlen(hrsize_buf) + 1);
    return hrsize_buf;
}

static const char *plural(long n) { return n == 1 ? "" : "s"; }

char *ll_hms_format(time_t t) {
    // Stored times come from account files and may be anything: one too far
    // in the past for the difference to fit is as old as can be told.
    long long now = static_cast<long long>(time(nullptr)) + zonecorr, e;
    if (__builtin_sub_overflow(now, static_cast<long long>(t), &e)) e = t < 0 ? LLONG_MAX : 0;
    if (e < 0) e = 0;
    long days = static_cast<long>(e / 86400), rest = static_cast<long>(e % 86400);
    long hours = rest / 3600, minutes = rest % 3600 / 60;
    if (days)
        snprintf(lldhmbuf, sizeof lldhmbuf, "%ld day%s, %ld hour%s, %ld minute%s", days, plural(days), hours,
                 plural(hours), minutes, plural(minutes));
    else if (hours)
        snprintf(lldhmbuf, sizeof lldhmbuf, "%ld hour%s, %ld minute%s", hours, plural(hours), minutes,
                 plural(minutes));
    else
        snprintf(lldhmbuf, sizeof lldhmbuf, "%ld minute%s", minutes, plural(minutes));
    return lldhmbuf;
}

char hmsbuf[20];

char *pid_hms_format(time_t t) {
    long long age = static_cast<long long>(time(nullptr)) + zonecorr - static_cast<long long>(t);
    int a = age < 0 ? 0 : age > INT32_MAX ? INT32_MAX : static_cast<int>(age);
    if (a < 3600)
        snprintf(hmsbuf, sizeof hmsbuf, "   %02d:%02d", a / 60, a % 60);
    else
        snprintf(hmsbuf, sizeof hmsbuf, "%02d:%02d:%02d", a / 3600, a % 3600 / 60, a % 60);
    return hmsbuf;
}
