// SITE LASTON and the %LASTON directive over the last-online log, and the
// record of this session that the session end adds to it. The record sums up
// what the whole session did, so it is composed here, above the transfer,
// account and nuke commands whose counters it reads.
#include "site/laston.h"

#include "accounts/userrec.h"
#include "db/lastonline.h"
#include "process/config.h"
#include "process/globals.h"
#include "process/signals.h"
#include "process/strnames.h"
#include "process/sys/unique_fd.h"
#include "process/util.h"
#include "session/session.h"
#include "site/nuke.h"
#include "texts/cookie.h"
#include "texts/listing.h"
#include "transfer/retrieve.h"
#include "transfer/upload_accounting.h"
#include "wire/reply.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Formats a stored 32-bit time as local hours and minutes only, so a logon at 13:07 shows "13:07"
// and the date is dropped.
std::string hhmm(uint32_t t) {
    time_t tt = static_cast<time_t>(t);
    struct tm tm {};
    localtime_r(&tt, &tm);
    char buf[16];
    snprintf(buf, sizeof buf, "%02d:%02d", tm.tm_hour, tm.tm_min);
    return buf;
}

} // namespace

// Runs at session end through s_record_installed, and writes nothing when laston_line gives no
// entry or laston_records turns the session down.
void add_lastonline() {
    acl_entry *e = laston_line();
    if (!e) return;
    laston_rec r{};
    laston_letters(r.stats, ul_this_call > 0, dl_this_call > 0, connection_lost != 0, connection_timeout != 0,
                   connection_adduser != 0, connection_nuked != 0);
    // The six letters are built first because the mode in arg[0] decides on them, together with
    // the timeout flag.
    if (!laston_records(atoi(e->arg[0]), r.stats, connection_timeout != 0)) return;
    set_field(r.uname, field(uf.name));
    set_field(r.gname, field(uf.groups[0]));
    set_field(r.tagline, field(uf.tagline));
    r.logon = static_cast<uint32_t>(logintime);
    r.logoff = static_cast<uint32_t>(time(nullptr) + zonecorr);
    // The casts keep only the low 32 bits of byte counts, so a session that moved 4 GiB or more
    // wraps around.
    r.upload = static_cast<uint32_t>(ulbytes_this_call);
    r.download = static_cast<uint32_t>(dlbytes_this_call);
    laston_append(r);
}

// Words are split on spaces, and only the first word of each kind counts. For example, "20 -bob
// xU" gives count 20, user "bob" and activity 'U'. A numeric word of 0 leaves count unset, so a
// later number can still set it.
laston_filter parse_laston_args(const char *args) {
    laston_filter f;
    std::string s = args ? args : "";
    bool user_set = false, group_set = false, other_set = false;
    size_t pos = 0;
    while ((pos = s.find_first_not_of(' ', pos)) != std::string::npos) {
        size_t end = s.find(' ', pos);
        std::string w = s.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end;
        if (is_numeric(w.c_str())) {
            if (!f.count) f.count = atoi(w.c_str());
        } else if (w[0] == '-') {
            if (!user_set) f.user = w.substr(1), user_set = true;
        } else if (w[0] == '=') {
            if (!group_set) f.group = w.substr(1), group_set = true;
        } else if (!other_set) {
            other_set = true;
            // A one-character word such as "x" uses up the activity slot but sets no letter.
            if (w.size() > 1) f.activity = w[1];
        }
        if (end == std::string::npos) break;
    }
    return f;
}

// An empty user or group matches every record. The activity letter may sit anywhere in the six
// stats letters, so 'U' selects any session with an upload.
bool laston_wanted(const laston_filter &f, const laston_rec &r) {
    if (!f.user.empty() && f.user != field(r.uname)) return false;
    if (!f.group.empty() && f.group != field(r.gname)) return false;
    return !f.activity || memchr(r.stats, f.activity, sizeof r.stats) != nullptr;
}

// Returns 0 when the log is disabled, unreadable or has no template line, and otherwise 1 plus the
// number of rows sent.
int show_lastonline(int code, const char *args) {
    acl_entry *e = laston_line();
    if (!e) {
        stringreply(code, str::lastonline_disabled, 1);
        return 0;
    }
    laston_filter f = parse_laston_args(args);
    const char *line = first_template_line("laston.body");
    if (!line) return 0;
    int n = f.count;
    // Without a count from the arguments, the entry's second argument is used, or 10 when it is
    // absent.
    if (n < 1) n = e->arg[1] ? atoi(e->arg[1]) : 10;
    // A count below 1 from the entry sends no rows but still counts as handled.
    if (n < 1) return 1;
    kv::unique_fd fd(open(laston_path().c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (!fd.ok() || fstat(fd.get(), &st) != 0) {
        stringreply(code, str::lastonline_disabled, 1);
        return 0;
    }
    // Whole records only: a torn tail written by someone else is passed over.
    off_t at = st.st_size - st.st_size % static_cast<off_t>(sizeof(laston_rec));
    int shown = 0;
    laston_rec r;
    // Steps backwards one record at a time so the newest come first. Records the filter rejects do
    // not count toward n, so with a user filter the scan runs until n matches or the start of the
    // file.
    while (shown < n && at >= static_cast<off_t>(sizeof r)) {
        at -= static_cast<off_t>(sizeof r);
        if (pread(fd.get(), &r, sizeof r, at) != static_cast<ssize_t>(sizeof r)) break;
        if (!laston_wanted(f, r)) continue;
        set_cookie_slot(0, std::string(field(r.uname)).c_str());
        set_cookie_slot(1, std::string(field(r.gname)).c_str());
        set_cookie_slot(2, std::string(field(r.tagline)).c_str());
        set_cookie_slot(3, hhmm(r.logon).c_str());
        set_cookie_slot(4, hhmm(r.logoff).c_str());
        // Slots 5 and 6 are written straight into cc.s as unsigned decimal byte counts.
        snprintf(cc.s[5], sizeof cc.s[5], "%u", r.upload);
        snprintf(cc.s[6], sizeof cc.s[6], "%u", r.download);
        set_cookie_slot(7, std::string(r.stats, sizeof r.stats).c_str());
        send_template_row(code, line);
        ++shown;
    }
    return 1 + shown;
}

namespace {
// The session end records the session here (session/session.h).
const bool s_record_installed = (set_session_end_record(add_lastonline), true);
} // namespace
