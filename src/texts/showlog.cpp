// The SITE log viewers: a log file under <datapath>/logs as continuation
// lines, filtered by age in days and by a search text.
#include "texts/showlog.h"

#include "process/globals.h"
#include "process/log.h"
#include "process/strnames.h"
#include "process/util.h"
#include "texts/message.h"
#include "texts/textline.h"
#include "wire/reply.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// Splits on spaces only, so tabs stay inside words. Runs of spaces make no empty words: "  3  foo
// " gives {"3", "foo"}.
std::vector<std::string> words(const char *text) {
    std::vector<std::string> w;
    std::string cur;
    for (const char *p = text;; ++p) {
        if (*p == ' ' || *p == '\0') {
            if (!cur.empty()) w.push_back(cur);
            cur.clear();
            if (!*p) break;
        } else {
            cur += *p;
        }
    }
    return w;
}

// An empty word is not a number, so a missing first word never sets days.
bool all_digits(const std::string &s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// Midnight (local time) of the date in a log line's time stamp, made from
// its month, day and year words; -1 when it cannot be converted.
time_t stamp_date(const std::vector<std::string> &w) {
    // Uses the second, third and fifth words as month, day and year. The caller guarantees at
    // least five words. An unknown month word leaves the month at its first entry.
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm tm = {};
    for (int m = 0; m < 12; ++m)
        if (w[1] == months[m]) tm.tm_mon = m;
    tm.tm_mday = atoi(w[2].c_str());
    tm.tm_year = atoi(w[4].c_str()) - 1900;
    // -1 lets mktime decide daylight saving, so the result is local midnight of that date.
    tm.tm_isdst = -1;
    return mktime(&tm);
}

// Returns 0 so the caller can return it directly. With the line, the log's text follows as the
// final reply, cleaned.
int corrupted(int code, const char *logname, const char *line, bool with_line) {
    stringreply(code, str::log_corrupted, with_line ? 1 : 0, logname);
    if (with_line) reply(code, "%s", printable(line).c_str());
    error_log("Error: %s log is corrupted: %s", logname, line);
    return 0;
}

} // namespace

int show_log(int code, const char *args, const char *logname) {
    std::vector<std::string> w = words(args ? args : "");
    long days = 0;
    std::string search;
    if (!w.empty() && all_digits(w[0])) {
        // More than nine digits become LONG_MAX, which keeps strtol in range and means no line is
        // too old. "3 foo" sets days 3 and search foo. "foo 3" searches foo, and further words are
        // ignored.
        days = w[0].size() > 9 ? LONG_MAX : strtol(w[0].c_str(), nullptr, 10);
        if (w.size() > 1) search = w[1];
    } else if (!w.empty()) {
        search = w[0];
    }

    std::string path = std::string(datapath) + "/logs/" + logname;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        stringreply(code, str::log_open_failed, 0, logname);
        return 0;
    }
    if (st.st_size == 0) {
        stringreply(code, str::log_empty, 0, logname);
        return 0;
    }
    text_file f(path.c_str());
    if (!f.ok()) {
        stringreply(code, str::log_open_failed, 0, logname);
        return 0;
    }
    time_t now = time(nullptr);
    char line[TEXT_LINE_MAX];
    // raw_line keeps the line feed, which is removed below. A line longer than the buffer arrives
    // in pieces, each checked and filtered alone.
    while (f.raw_line(line, sizeof line)) {
        size_t len = strlen(line);
        if (len && line[len - 1] == '\n') line[len - 1] = 0;
        if (days) {
            std::vector<std::string> lw = words(line);
            // The first short line ends the whole listing, without the closing command_ok.
            if (lw.size() < 5) return corrupted(code, logname, line, true);
            time_t date = stamp_date(lw);
            if (date == -1) return corrupted(code, logname, line, false);
            // Age counts from the stamp's midnight in whole days. With days 1, today's lines (age
            // 0) are shown, and anything dated yesterday, at least 86400 seconds past its
            // midnight, is skipped.
            if ((now - date) / 86400 >= days) continue;
        }
        if (!search.empty() && !strstr(line, search.c_str())) continue;
        // Log lines carry texts users typed (requests, comments).
        lreply_noflush(code, "%s", printable(line).c_str());
    }
    stringreply(code, str::command_ok, 0);
    return 1;
}
