// The user cookies: "I" and a second letter, read from the user record of
// the cookie environment (the session record uf unless a caller swapped in
// another user) and its section of the current stat section.
#include "texts/cookie_user.h"

#include "accounts/passwd.h"
#include "accounts/pwreader.h"
#include "accounts/rights.h"
#include "accounts/userrec.h"
#include "db/msgbox.h"
#include "process/config.h"
#include "process/globals.h"
#include "process/util.h"
#include "process/wildcard.h"
#include "texts/cookie_format.h"
#include "texts/cookie_value.h"
#include "texts/cookie_values.h"

#include <cctype>
#include <cstring>

namespace {

// Any section number outside 0..MAX_SECTIONS-1 falls back to section 0, so a bad SECTION or
// CSECTION reads section 0 instead of past the array; for example, -1 reads section 0.
int section_index(int s) { return s >= 0 && s < MAX_SECTIONS ? s : 0; }

// Megabytes of a kilobyte count, in single precision as stored texts show them.
double mb(uint64_t kb) { return static_cast<double>(static_cast<float>(kb) / 1024.0f); }

// KB/s as the integer quotient; no time spent shows 0.0.
double speed(uint64_t kb, uint64_t seconds) {
    // The division is done on integers before the conversion, so 5000 KB in 3 seconds shows
    // 1666.0, not 1666.7; zero seconds returns 0.0 rather than dividing by zero.
    return seconds ? static_cast<double>(kb / seconds) : 0.0;
}

// A speed limit in bytes per second shown in KB/s; a tiny non-zero limit
// must not read as "no limit".
double limit_kbs(uint64_t bytes_per_second) {
    double v = static_cast<double>(bytes_per_second) / 1024.0;
    // 50 bytes/s is about 0.049 KB/s, which "%.1f" would print as 0.0, so it is raised to 0.1; an
    // actual 0 stays 0.
    return (v > 0 && v < 0.1) ? 0.1 : v;
}

std::string or_word(long v, long special, const char *word) {
    // The special value becomes the word and anything else its decimal text: with special 0, a
    // value of 0 gives "Unlimited" and 3 gives "3".
    return v == special ? word : std::to_string(v);
}

// The n-th mask in file order, "(DNS)" before host-name masks. A digit run
// too long for a number names no mask.
cookie_value mask_cookie(const user_rec *u, const char *&p) {
    long n = 0;
    bool overflow = false;
    while (isdigit(static_cast<unsigned char>(*p))) {
        // Once n passes 100000 the digits are still consumed, so p ends after the whole run, but n
        // stops growing and n * 10 cannot overflow.
        if (n > 100000) overflow = true;
        else n = n * 10 + (*p - '0');
        ++p;
    }
    if (overflow) return cookie_value::none();
    // n counts down once per node, so "0" names the first mask and "2" the third; an index past
    // the list falls through to the empty text below.
    for (const mask_node *m = u->masks; m; m = m->next)
        if (n-- == 0)
            return cookie_value::of_text((m->is_hostname ? "(DNS)" : "") + std::string(field(m->mask)));
    return cookie_value::of_text("");
}

// The date added of a user's passwd entry, read apart from the shared
// sequential reader so that a caller's scan is not disturbed.
const char *lookup_date_added(const char *name) {
    // The text is static so the returned pointer outlives the call; each later lookup overwrites
    // it.
    static std::string added;
    FILE *f = open_passwd_for_reading();
    if (!f) return nullptr;
    const char *found = nullptr;
    // The first entry with the name wins, and its gecos field is taken as the date added.
    while (pw_entry *e = fgetpwent(f)) {
        if (e->pw_name == name) {
            added = e->pw_gecos;
            found = added.c_str();
            break;
        }
    }
    // The file is closed whether or not a match was found; null tells the caller to show
    // "UNKNOWN".
    fclose(f);
    return found;
}

// The ratio of the current section (section 0's when it says -1), unless a
// creditcheck line for the current directory overrides it.
cookie_value ratio_cookie(const user_rec *u) {
    int ratio = u->sections[section_index(SECTION)].ratio;
    // A section ratio of -1 inherits section 0's, and a ratio of 0 means no ratio applies.
    if (ratio == -1) ratio = u->sections[0].ratio;
    if (ratio == 0) return cookie_value::of_text("Unlimited");
    acl_entry *cursor = nullptr;
    // Entries are scanned in order. One without a directory or a ratio ends the scan, one with a
    // third argument counts only when access_allowed accepts it, and the first whose directory
    // matches currentdir wins. For example, a stored ratio of 3 and no match gives "1:3", while a
    // matching entry with "0" gives "Unlimited".
    while (acl_entry *e = getaclentry("creditcheck", &cursor)) {
        if (!e->arg[0] || !e->arg[1]) break;
        if (e->arg[2] && !access_allowed("creditcheck", 2, e)) continue;
        if (comparedir(e->arg[0], currentdir, 0)) {
            ratio = static_cast<int>(strtol(e->arg[1], nullptr, 10));
            if (ratio == 0) return cookie_value::of_text("Unlimited");
            break;
        }
    }
    return cookie_value::of_text(strprintf("1:%d", ratio));
}

std::string group_list(const user_rec *u, bool private_groups) {
    std::string s;
    // Empty slots are skipped, and each name gets a leading space. Public groups the user
    // administers get a '*', so the result reads like " *staff users".
    for (int i = 0; i < MAX_GROUPS; ++i) {
        std::string_view g = field(private_groups ? u->private_groups[i] : u->groups[i]);
        if (g.empty()) continue;
        s += ' ';
        if (!private_groups && u->gadmin[i]) s += '*';
        s += g;
    }
    return s;
}

cookie_value counter_cookie(const section_block &sec, char c) {
    // Each letter picks one period counter of the section. Sizes come out in MB through mb, speeds
    // in KB/s through speed, and file counts as integers.
    const transfer_counter *x = sec.xfer;
    switch (c) {
    case 'A': return cookie_value::of_int(x[DAYUP].files);
    case 'B': return cookie_value::of_number(mb(x[DAYUP].kbytes));
    case 'D': return cookie_value::of_number(speed(x[ALLDN].kbytes, x[ALLDN].seconds));
    case 'G': return cookie_value::of_number(mb(x[ALLUP].kbytes));
    case 'I': return cookie_value::of_int(x[WKDN].files);
    case 'J': return cookie_value::of_number(mb(x[ALLDN].kbytes));
    case 'N': return cookie_value::of_int(x[DAYDN].files);
    case 'O': return cookie_value::of_int(static_cast<int32_t>(sec.times_nuked));
    case 'P': return cookie_value::of_number(mb(x[DAYDN].kbytes));
    case 'Q': return cookie_value::of_number(speed(x[MONTHUP].kbytes, x[MONTHUP].seconds));
    case 'R': {
        // Uploads and downloads are pooled before dividing: 1000 KB in 10 s up and 3000 KB in 30 s
        // down give 4000 / 40 = 100.0.
        uint64_t secs = x[ALLUP].seconds + x[ALLDN].seconds;
        return cookie_value::of_number(speed(x[ALLUP].kbytes + x[ALLDN].kbytes, secs));
    }
    case 'S': return cookie_value::of_number(speed(x[DAYDN].kbytes, x[DAYDN].seconds));
    case 'U': return cookie_value::of_number(speed(x[ALLUP].kbytes, x[ALLUP].seconds));
    case 'V': return cookie_value::of_number(speed(x[WKDN].kbytes, x[WKDN].seconds));
    case 'a': return cookie_value::of_int(x[MONTHUP].files);
    case 'b': return cookie_value::of_number(mb(x[MONTHUP].kbytes));
    case 'f': return cookie_value::of_int(x[ALLUP].files);
    case 'g': return cookie_value::of_int(x[WKUP].files);
    case 'h': return cookie_value::of_number(mb(x[WKUP].kbytes));
    case 'i': return cookie_value::of_int(x[ALLDN].files);
    case 'k': return cookie_value::of_number(mb(x[WKDN].kbytes));
    case 'n': return cookie_value::of_int(x[MONTHDN].files);
    case 'p': return cookie_value::of_number(mb(x[MONTHDN].kbytes));
    case 'q': return cookie_value::of_number(speed(x[WKUP].kbytes, x[WKUP].seconds));
    case 's': return cookie_value::of_number(speed(x[DAYUP].kbytes, x[DAYUP].seconds));
    case 'v': return cookie_value::of_number(speed(x[MONTHDN].kbytes, x[MONTHDN].seconds));
    case 'x': return cookie_value::of_number(static_cast<double>(sec.amount_nuked));
    default: return cookie_value{};
    }
}

} // namespace

cookie_value cookie_user_lookup(const cookie_line &line, const char *&p) {
    const user_rec *u = line.env.user;
    // Nothing is consumed at the end of the text or without a user. A digit is left in place for
    // mask_cookie to read the whole number.
    if (!*p || !u) return cookie_value{};
    if (isdigit(static_cast<unsigned char>(*p))) return mask_cookie(u, p);
    char c = *p++;
    // Most cookies read the SECTION block; 'c' alone reads credits from CSECTION.
    const section_block &sec = u->sections[section_index(SECTION)];
    switch (c) {
    case '!': {
        if (u->expires == 0) return cookie_value::of_text("Never");
        time_t t = static_cast<time_t>(u->expires);
        struct tm tm;
        char b[32] = "";
        // If localtime_r fails, the date is empty text; an expiry of 0 shows "Never" before this
        // point.
        if (localtime_r(&t, &tm)) strftime(b, sizeof b, "%Y-%m-%d", &tm);
        return cookie_value::of_text(b);
    }
    case '#': return cookie_value::of_text(or_word(u->max_logins_per_host, 0, "Unlimited"));
    case '$': return cookie_value::of_text(std::string(field(u->comment)));
    case '&': return cookie_value::of_number(limit_kbs(u->max_ulspeed));
    case '*': return cookie_value::of_text(or_word(u->max_sim_downloads, -1, "Unlimited"));
    case '+': return cookie_value::of_text(cookie_ctime(static_cast<time_t>(u->last_login)));
    case '-': return cookie_value::of_text(std::string(field(u->added_by)));
    case '@': return cookie_value::of_text(or_word(u->idle_time, -1, "Disabled"));
    case 'C': {
        // A date given in the environment is used first, so rendering for another user needs no
        // passwd scan.
        const char *added = line.env.date_added ? line.env.date_added : lookup_date_added(u->name);
        return cookie_value::of_text(added ? added : "UNKNOWN");
    }
    case 'E': return cookie_value::of_text(strprintf("%d %d", u->timeframe_start, u->timeframe_end));
    case 'F': return cookie_value::of_int(ul_this_call);
    // The divisor is 1024000, not 1048576: 2048000 bytes show as 2.0.
    case 'H': return cookie_value::of_number(static_cast<double>(ulbytes_this_call) / 1024000.0);
    case 'K': return cookie_value::of_number(static_cast<double>(dlbytes_this_call) / 1024000.0);
    case 'L': return cookie_value::of_int(u->login_count);
    case 'M': return cookie_value::of_text(or_word(u->max_logins, 0, "Unlimited"));
    case 'T': return cookie_value::of_text(ll_hms_format(static_cast<time_t>(u->last_login)));
    case 'W': return cookie_value::of_number(mb(u->weekly_allotment));
    case 'Y': return cookie_value::of_text(group_list(u, true));
    case 'Z': return cookie_value::of_text(std::string(field(u->flags)));
    case '^': return cookie_value::of_text(or_word(u->max_sim_uploads, -1, "Unlimited"));
    case 'c':
        // Credits are kilobytes, shown as MB in single precision, the same way mb shows sizes.
        return cookie_value::of_number(static_cast<double>(
            static_cast<float>(u->sections[section_index(CSECTION)].credits) / 1024.0f));
    case 'd': return cookie_value::of_text(msg_waiting(1) ? "Y" : "N");
    case 'e': {
        // Subtracting today's online seconds from now gives a fake start time, so pid_hms_format
        // prints that many seconds as a duration: 4000 seconds give "01:06:40".
        time_t t = time(nullptr) + zonecorr - static_cast<time_t>(u->seconds_online_today);
        return cookie_value::of_text(pid_hms_format(t));
    }
    case 'j': return cookie_value::of_int(dl_this_call);
    case 'l':
        // A last nuke of 0 means never nuked and shows "---".
        if (sec.last_nuke == 0) return cookie_value::of_text("---");
        return cookie_value::of_text(ll_hms_format(static_cast<time_t>(sec.last_nuke)));
    case 'm': {
        const online_figures &f = cookie_online_figures();
        // Without a sessions_of hook the count is 0.
        return cookie_value::of_int(f.sessions_of ? f.sessions_of(u->name) : 0);
    }
    case 'o': return cookie_value::of_text(pid_hms_format(logintime));
    case 'r': return ratio_cookie(u);
    case 't': return cookie_value::of_text(std::string(field(u->tagline)));
    case 'u': return cookie_value::of_text(std::string(field(u->name)));
    case 'w': return cookie_value::of_int(u->time_limit);
    case 'y': return cookie_value::of_text(group_list(u, false));
    case 'z': return cookie_value::of_number(limit_kbs(u->max_dlspeed));
    // Letters not handled above go to the transfer counters of the current section.
    default: return counter_cookie(sec, c);
    }
}
