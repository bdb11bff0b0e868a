// Display paths, ages and sizes shared by the directory-log queries, the nuke
// listings, the who listing and the dupe replies.
#include "texts/display.h"

#include "process/globals.h"
#include "process/util.h"
#include "texts/cookie.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

char *strip_homedir(const char *path) {
    // The session's home, the same one every client path is resolved in, so
    // that the text can be handed back to CWD. A plain prefix would make
    // /site/private2 look like "2" under the home /site/private.
    static std::string shown;
    shown = home_relative(path);
    if (shown.empty()) shown.assign(1, '/');
    return shown.data();
}

char *hms_format(time_t t) {
    static char dhmbuf[48];
    // A time ahead of the clock (the clock was stepped back) is no age yet.
    long long age = std::max(0LL, static_cast<long long>(time(nullptr)) + zonecorr - static_cast<long long>(t));
    long long d = age / 86400, h = age % 86400 / 3600, m = age % 3600 / 60, s = age % 60;
    if (d > 0) snprintf(dhmbuf, sizeof dhmbuf, "%2lldd %2lldh", d, h);
    else if (h > 0) snprintf(dhmbuf, sizeof dhmbuf, "%2lldh %2lldm", h, m);
    else snprintf(dhmbuf, sizeof dhmbuf, "%2lldm %2llds", m, s);
    return dhmbuf;
}

std::string dirlog_size_text(uint64_t bytes) {
    char buf[64];
    if (bytes <= 1073741824ULL) snprintf(buf, sizeof buf, "%3.1fM", static_cast<double>(bytes) / 1024000.0);
    else snprintf(buf, sizeof buf, "%3.3fG", static_cast<double>(bytes) / 1073741824.0);
    std::string s = buf;
    size_t first = s.find_first_not_of(' ');
    return first == std::string::npos ? std::string() : s.substr(first);
}

std::string last_part(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void set_cc_slot(int slot, const std::string& text) { kv_strncpy(cc.s[slot], text.c_str(), sizeof cc.s[slot]); }

int listing_rows(const char *count) {
    long n = count ? strtol(count, nullptr, 10) : 0;
    if (n > INT_MAX) n = INT_MAX;
    return n < 1 ? 10 : static_cast<int>(n);
}

std::string home_relative(const char *path) {
    size_t h = strlen(home);
    while (h > 1 && home[h - 1] == '/') --h;
    if (h <= 1) return path;
    if (strncmp(path, home, h) != 0 || (path[h] && path[h] != '/')) return path;
    return path[h] ? std::string(path + h) : std::string("/");
}
