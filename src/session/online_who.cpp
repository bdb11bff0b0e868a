// SITE WHO, SITE SWHO, the %WHO directive and the session count that hides
// the same sessions the listing hides.
#include "session/online_who.h"

#include "accounts/grp.h"
#include "accounts/rights.h"
#include "accounts/userlock.h"
#include "accounts/userrec.h"
#include "db/online_shm.h"
#include "process/globals.h"
#include "process/util.h"
#include "session/access.h"
#include "session/online.h"
#include "texts/cookie.h"
#include "texts/cookie_slots.h"
#include "texts/cookie_value.h"
#include "texts/display.h"
#include "texts/message.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>
#include <sys/time.h>
#include <unistd.h>


namespace {

// The characters are cast to unsigned char because isspace is undefined for negative values; "
// RETR x \r\n" becomes "RETR x".
std::string trimmed(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return std::string(s.substr(b, e - b));
}

bool begins_nocase(std::string_view s, const char *verb) {
    size_t n = strlen(verb);
    // The length test comes first because a string_view need not end in NUL, so strncasecmp must
    // never read past it; "stor a" matches "STOR".
    return s.size() >= n && strncasecmp(s.data(), verb, n) == 0;
}

std::string speed_text(double kbs) {
    char buf[64];
    // One decimal place: 12.34 gives "12.3K/s".
    snprintf(buf, sizeof buf, "%-.1fK/s", kbs);
    return buf;
}

// Hidden by the `hideinwho` path rights or by the `hideuser` rights of the
// slot's user. The user test runs with that user's record in the session
// record, because every rights test reads the session record.
bool hidden_session(const online_rec& r) {
    // Copied so that rights_check gets a NUL-terminated path.
    std::string dir(field(r.currentdir));
    if (rights_check("hideinwho", dir.c_str(), 2)) return true;
    std::string name(field(r.username));
    // An unknown or unreadable account is not hidden by user rights, only by the path test above.
    if (!isuser(name.c_str()) || load_userfile(name.c_str()) != 0) return false;
    // ug holds the slot user's record (just loaded); it stands in uf for the rights test, and the
    // session's own record is put back right after.
    user_rec saved = uf;
    uf = ug;
    int hidden = has_access("hideuser", 1, 0, nullptr);
    uf = saved;
    return hidden != 0;
}

std::string group_text(int gid) {
    std::string name = trimmed(getgroup(gid));
    // A blank or all-digit group name is shown as the gid itself: an empty name for gid 100 shows
    // "100".
    if (name.empty() || name.find_first_not_of("0123456789") == std::string::npos) return std::to_string(gid);
    return name;
}

// Directories, command lines and taglines of other sessions: shown, never
// obeyed as terminal sequences.
void put_slot(int k, const std::string& text) { kv_strncpy(cc.s[k], printable(text).c_str(), sizeof cc.s[k]); }

} // namespace

who_action who_action_text(const online_rec& r, int mode, time_t now, double speed) {
    who_action a;
    std::string_view status = field(r.status);
    bool up = begins_nocase(status, "STOR") || begins_nocase(status, "APPE");
    bool down = begins_nocase(status, "RETR");
    // It counts as a transfer only with an upload or download verb and a nonzero bytes_xfer; a
    // STOR that has not started yet falls through to the command text.
    if ((up || down) && r.bytes_xfer != 0) {
        // The text after the five-character verb and its space, then the last path part, then the
        // first 12 characters: "STOR /in/some_long_release.zip" gives "some_long_re".
        std::string_view name = status.size() > 5 ? status.substr(5) : std::string_view();
        size_t slash = name.rfind('/');
        if (slash != std::string_view::npos) name = name.substr(slash + 1);
        name = name.substr(0, 12);
        // At most two trailing unprintable characters are dropped, such as the "\r\n" of a short
        // command line.
        for (int i = 0; i < 2 && !name.empty() && !isprint(static_cast<unsigned char>(name.back())); ++i)
            name.remove_suffix(1);
        char buf[128];
        snprintf(buf, sizeof buf, "%s: %-12.12s at %-.1fK/s", up ? "UL" : "DL", std::string(name).c_str(), speed);
        a.text = buf;
        a.direction = up ? 1 : 2;
        return a;
    }
    // A command younger than 6 seconds is shown as its first 17 characters. SITE WHO shows a PORT
    // line as "PORT" alone. Anything older is shown as idle time since the command start, in site
    // time.
    if (now - r.tstart_sec < 6) {
        if (mode == 1 && begins_nocase(status, "PORT")) a.text = "PORT";
        else a.text = trimmed(status.substr(0, 17));
    } else {
        a.text = "IDLE for " + trimmed(hms_format(static_cast<time_t>(r.tstart_sec) + zonecorr));
    }
    return a;
}

int users_online(int hidden_filter) {
    // A hidden_filter of 0 counts hidden sessions too.
    bool see_hidden = !hidden_filter || has_access("-showhiddenusers", 1, 0, nullptr);
    int n = 0;
    for (int i = 0; online && i < max_users; ++i) {
        if (!slot_in_use(i)) continue;
        online_rec r = online[i];
        // Ended slots never count; the own slot counts even when hidden.
        if (slot_ended(r) || (!see_hidden && i != PID && hidden_session(r))) continue;
        ++n;
    }
    return n;
}

int who(int code, int mode) {
    bool see_hidden = has_access("-showhiddenusers", 1, 0, nullptr);
    double up_total = 0, down_total = 0;
    // Slots 7 and 8 start at "0.0K/s", so the head shows zero speeds, and the foot does too when
    // no session is listed.
    put_slot(7, speed_text(0));
    put_slot(8, speed_text(0));
    if (mode == 1) show_text(200, "who.head");
    if (mode == 0) show_text(200, "swho.head");
    for (int i = 0; online && i < max_users; ++i) {
        if (!slot_in_use(i)) continue;
        online_rec r = online[i]; // one copy: the slot may change under us
        if (slot_ended(r) || (i != PID && !see_hidden && hidden_session(r))) continue;

        timeval now;
        gettimeofday(&now, nullptr);
        double speed = calc_time(i);
        who_action a = who_action_text(r, mode, now.tv_sec, speed);
        // The totals grow row by row, so each body row's slots 7 and 8 hold the sum up to and
        // including that row; the foot sees the site total.
        if (a.direction == 1) up_total += speed;
        if (a.direction == 2) down_total += speed;

        online_login = r.login_time;
        online_idle = static_cast<time_t>(r.tstart_sec) + zonecorr;
        online_xfer = r.txfer_sec;
        put_slot(0, std::string(field(r.currentdir)));
        put_slot(1, a.text);
        put_slot(2, std::string(field(r.host)));
        put_slot(3, std::string(field(r.tagline)));
        put_slot(4, std::string(field(r.username)));
        put_slot(5, std::to_string(r.procid));
        put_slot(6, group_text(r.groupid));
        put_slot(7, speed_text(up_total));
        put_slot(8, speed_text(down_total));
        // A ssl_flag of 2 gives "ctrl&data", 1 gives "ctrl", and any other value gives "none".
        put_slot(9, r.ssl_flag == 2 ? "ctrl&data" : r.ssl_flag == 1 ? "ctrl" : "none");
        // Mode 2, the %WHO directive, uses who.body and prints no head or foot.
        show_template(code, mode == 0 ? "swho.body" : "who.body");
    }
    if (mode == 1) show_text(200, "who.foot");
    if (mode == 0) show_text(200, "swho.foot");
    return 0;
}

namespace {
// The cookies print these figures of the online table (texts/cookie_value.h).
const bool s_figures_installed = (set_online_figures({howmanytimes, calc_time, users_online}), true);
} // namespace
