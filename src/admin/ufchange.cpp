// SITE CHANGE for one user: the field table, the checks every change goes
// through, and the rule of each field.
#include "admin/ufchange.h"

#include "accounts/owner.h"
#include "accounts/passwd.h"
#include "accounts/rights.h"
#include "accounts/userlock.h"
#include "accounts/usertext.h"
#include "admin/changebatch.h"
#include "admin/pwaccount.h"
#include "admin/ufchange_gadmin.h"
#include "process/config.h"
#include "process/globals.h"
#include "process/log.h"
#include "process/strnames.h"
#include "process/util.h"
#include "session/access.h"
#include "wire/reply.h"

#include <cstring>
#include <ctime>
#include <strings.h>
#include <vector>

namespace {

using rule_fn = int (*)(uf_change &);

// One SITE CHANGE field: the name and help text that fields() hands to find_field and list_fields,
// and the rule that applies the value to the target's record in ug. ufchange indexes rows with the
// position find_field returns in fields(), so both must keep the same order.
struct field_row {
    change_field f;
    rule_fn rule;
    bool own_right; // the rule tests its own right keyword instead of -change
};

// The administrator's name, taken from uf; it is the first argument of every log line below.
const char *admin() { return uf.name; }
// The target as typed, which ufchange has already cut to at most 23 characters.
const char *target(const uf_change &c) { return c.user.c_str(); }

// ---- speeds, limits and times

int speed(uf_change &c, uint64_t &dst, const char *what, const char *logname) {
    // Shared by max_dlspeed and max_ulspeed: the value is read in KiB per second and stored in
    // bytes per second, so "100" becomes 102400 in the ug field the caller passes as dst.
    uint64_t kb;
    // Bytes per second must fit 64 bits; a sign would wrap to a huge speed.
    if (c.value[0] == '-' || !read_any_unsigned(c.value.c_str(), kb) || kb > UINT64_MAX / 1024)
        return uf_refuse(c, str::invalid_value);
    // The reply is only claimed here, not sent: report holds it until ufchange knows the record
    // was stored. The lambda copies code, what, user and kb, so it does not depend on c.
    if (!c.quiet)
        c.report.claim([code = c.code, what, user = c.user, kb] { stringreply(code, str::max_speed_set, 1, what, user, kb); });
    // The log line reads dst before the next line overwrites it, so the old and new values both
    // appear; the new one is logged in bytes.
    c.report.log("'%.23s' changed %s for '%.23s' from '%lu' to '%lu'", admin(), logname, target(c),
                 static_cast<unsigned long>(dst), static_cast<unsigned long>(kb * 1024));
    dst = kb * 1024;
    return 0;
}
int max_dlspeed(uf_change &c) { return speed(c, ug.max_dlspeed, "download", "max_dlspeed"); }
int max_ulspeed(uf_change &c) { return speed(c, ug.max_ulspeed, "upload", "max_ulspeed"); }

// Session limits from -1 through 30000. The range is checked on the long long before the cast, so
// the narrowing to int32_t cannot truncate.
int sim(uf_change &c, int32_t &dst, const char *what, const char *logname) {
    long long v;
    if (!read_decimal(c.value.c_str(), v) || v < -1 || v > 30000) return uf_refuse(c, str::invalid_value);
    if (!c.quiet) c.report.claim([code = c.code, what, user = c.user, v] { stringreply(code, str::max_sessions_set, 1, what, user, v); });
    c.report.log("'%.23s' changed %s for '%.23s' from '%d' to '%d'", admin(), logname, target(c), dst,
                 static_cast<int>(v));
    dst = static_cast<int32_t>(v);
    return 0;
}
int max_sim_down(uf_change &c) { return sim(c, ug.max_sim_downloads, "download", "max_sim_down"); }
int max_sim_up(uf_change &c) { return sim(c, ug.max_sim_uploads, "upload", "max_sim_up"); }

// Takes any value that fits 32 bits, negative ones included. Unlike speed and sim, it claims no
// reply of its own, so a success is answered only by ufchange's final reply.
int idle_time(uf_change &c) {
    long long v;
    if (!read_decimal(c.value.c_str(), v) || v < INT32_MIN || v > INT32_MAX) return uf_refuse(c, str::invalid_value);
    c.report.log("'%.23s' changed idle_time for '%.23s' from '%d' to '%d'", admin(), target(c), ug.idle_time,
                 static_cast<int>(v));
    ug.idle_time = static_cast<int32_t>(v);
    return 0;
}

// Accepts 0 through INT32_MAX. Like idle_time, it adds only a log line to the report.
int time_limit(uf_change &c) {
    long long v;
    if (!read_decimal(c.value.c_str(), v) || v < 0 || v > INT32_MAX) return uf_refuse(c, str::invalid_value);
    c.report.log("'%.23s' changed time_limit for '%.23s' from '%d' to '%d'", admin(), target(c), ug.time_limit,
                 static_cast<int>(v));
    ug.time_limit = static_cast<int32_t>(v);
    return 0;
}

// "first [second]": each in lo..hi; a missing second keeps `second`.
bool two_numbers(const std::string &value, long long lo, long long hi, long long &first, long long &second) {
    // The value is copied because next_word needs a mutable buffer and value is const. Example
    // with lo 0 and hi 30000: "5 2" gives 5 and 2; "5" gives 5 and leaves second as the caller
    // preset it; "5 x" fails. Words after the second are ignored.
    std::string copy = value;
    char *rest = copy.data();
    char *w1 = next_word(&rest);
    if (!w1 || !read_decimal(w1, first) || first < lo || first > hi) return false;
    char *w2 = next_word(&rest);
    return !w2 || (read_decimal(w2, second) && second >= lo && second <= hi);
}

// per_host is preset to the current limit, so "num_logins 10" changes only max_logins and keeps
// the per-host limit.
int num_logins(uf_change &c) {
    long long all, per_host = ug.max_logins_per_host;
    if (!two_numbers(c.value, 0, 30000, all, per_host)) return uf_refuse(c, str::invalid_value);
    c.report.log("'%s' changed num_logins for '%s' from '%d %d' to '%d %d'", admin(), target(c), ug.max_logins,
                 ug.max_logins_per_host, static_cast<int>(all), static_cast<int>(per_host));
    ug.max_logins = static_cast<int32_t>(all);
    ug.max_logins_per_host = static_cast<int32_t>(per_host);
    return 0;
}

// Both hours must lie in 0..23. As in num_logins, the end is preset, so a single number moves only
// the start.
int timeframe(uf_change &c) {
    long long start, end = ug.timeframe_end;
    if (!two_numbers(c.value, 0, 23, start, end)) return uf_refuse(c, str::hours_range);
    c.report.log("%s changed timeframe for %s from '%d %d' to '%d %d'", admin(), target(c), ug.timeframe_start,
                 ug.timeframe_end, static_cast<int>(start), static_cast<int>(end));
    ug.timeframe_start = static_cast<int16_t>(start);
    ug.timeframe_end = static_cast<int16_t>(end);
    return 0;
}

// "never" or "0" stores 0. Any other value must parse as yyyy-mm-dd and is stored as the time_t
// that mktime gives for midnight local time on that day.
int expires(uf_change &c) {
    int64_t when = 0;
    if (c.value != "never" && c.value != "0") {
        struct tm tm {};
        if (!strptime(c.value.c_str(), "%Y-%m-%d", &tm)) return uf_refuse(c, str::invalid_value);
        // tm_isdst is set to 0, so mktime reads the fields as standard time instead of working
        // daylight saving out itself, as -1 would ask it to.
        tm.tm_isdst = 0;
        time_t t = mktime(&tm);
        if (t == static_cast<time_t>(-1)) return uf_refuse(c, str::invalid_value);
        when = t;
    }
    c.report.log("'%.23s' changed expiry date for '%.23s' from '%lld' to '%lld'", admin(), target(c),
                 static_cast<long long>(ug.expires), static_cast<long long>(when));
    ug.expires = when;
    return 0;
}

// ---- credits, ratios and allotments

int credits(uf_change &c) {
    // Sets credits rather than adding to them. The value may be negative, since read_any_signed
    // reads the whole signed range.
    int64_t v;
    if (!read_any_signed(c.value.c_str(), v)) return uf_refuse(c, str::invalid_value);
    // A CSECTION outside 0..MAX_SECTIONS-1 falls back to section 0, so the index always stays
    // inside ug.sections.
    int section = CSECTION >= 0 && CSECTION < MAX_SECTIONS ? CSECTION : 0;
    c.report.log("'%.23s' changed credits for '%.23s' from '%lld' to '%lld'", admin(), target(c),
                 static_cast<long long>(ug.sections[section].credits), static_cast<long long>(v));
    ug.sections[section].credits = v;
    return 0;
}

// Checks its own right, -changeratio, in place of -change, and sets only section 0, accepting 0
// through 9.
int ratio(uf_change &c) {
    if (!has_access("-changeratio", c.quiet, 0, nullptr)) return uf_refuse_silent(c);
    long long v;
    if (!read_decimal(c.value.c_str(), v) || v < 0 || v > 9) return uf_refuse(c, str::change_ratio_range, 0);
    // For a group administrator, gadmin_ratio also performs the target check that ufchange skips
    // for this field, and it spends or returns a leech slot; a 1 from it means every lock is
    // already released.
    if (has_type(uf.flags, FLAG_GADMIN) && gadmin_ratio(c, static_cast<int>(v))) return 1;
    c.report.log("'%.23s' changed ratio for '%.23s' from '%d' to '%d'", admin(), target(c), ug.sections[0].ratio,
                 static_cast<int>(v));
    ug.sections[0].ratio = static_cast<int16_t>(v);
    return 0;
}

// Index of the stat section called `name`, counted over the lines up to the
// first without a name; -1 when there is none a user record can hold.
int section_index(const char *name) {
    // Counts stat_section entries in order, and the first entry without an argument ends the walk.
    // For example, a match on the third named entry gives 2. A match at MAX_SECTIONS or beyond
    // gives -1, because ug.sections has no slot for it.
    acl_entry *cur = nullptr;
    int idx = 0;
    while (acl_entry *e = getaclentry("stat_section", &cur)) {
        if (!e->arg[0]) break;
        if (strcmp(e->arg[0], name) == 0) return idx < MAX_SECTIONS ? idx : -1;
        ++idx;
    }
    return -1;
}

// The value is "<section> <ratio>". Unlike ratio, it accepts -1 through 9 and goes through no
// group slot accounting.
int sratio(uf_change &c) {
    if (!has_access("-changesratio", c.quiet, 0, nullptr)) return uf_refuse_silent(c);
    std::string copy = c.value;
    char *rest = copy.data();
    const char *name = next_word(&rest);
    if (!name || strcmp(name, "DEFAULT") == 0) return uf_refuse(c, str::change_default_section_ratio);
    int section = section_index(name);
    if (section < 0) return uf_refuse(c, str::change_no_such_section);
    const char *word = next_word(&rest);
    if (!word) return uf_refuse(c, str::change_no_ratio);
    long long v;
    // The low bound passed to the range reply is -1 here, where ratio passes 0.
    if (!read_decimal(word, v) || v < -1 || v > 9) return uf_refuse(c, str::change_ratio_range, -1);
    c.report.log("'%.23s' changed %s ratio for '%.23s' from '%d' to '%d'", admin(), name, target(c),
                 ug.sections[section].ratio, static_cast<int>(v));
    ug.sections[section].ratio = static_cast<int16_t>(v);
    return 0;
}

// The value is "S,amount" or "amount". "2,500" gives section 2 and amount 500, while "500" gives
// section 0. Only one character before the comma is read as the section, and a non-digit there
// leaves section 0.
int wkly_allotment(uf_change &c) {
    if (!has_access("-changeallot", c.quiet, 0, nullptr)) return uf_refuse_silent(c);
    const char *v = c.value.c_str();
    int section = 0;
    if (v[0] && v[1] == ',') {
        if (v[0] >= '0' && v[0] <= '9') section = v[0] - '0';
        v += 2;
    }
    uint64_t amount;
    // Credits are signed: an allotment above them could never be granted.
    if (*v == '-' || !read_any_unsigned(v, amount) || amount > static_cast<uint64_t>(INT64_MAX))
        return uf_refuse(c, str::invalid_value);
    // gadmin_allotment refuses any section but 0 and spends allotment slots; a 1 from it means the
    // change is refused and every lock released.
    if (has_type(uf.flags, FLAG_GADMIN) && gadmin_allotment(c, section, amount)) return 1;
    c.report.log("'%.23s' changed wkly_allotment for '%.23s' from '%d,%lu' to '%d,%lu'", admin(), target(c),
                 ug.allotment_section, static_cast<unsigned long>(ug.weekly_allotment), section,
                 static_cast<unsigned long>(amount));
    ug.allotment_section = static_cast<int16_t>(section);
    ug.weekly_allotment = amount;
    // The section's credits are raised to at least the allotment: credits of 100 with an amount of
    // 500 become 500, while credits of 900 stay 900.
    int64_t &cr = ug.sections[section].credits;
    if (cr < static_cast<int64_t>(amount)) cr = static_cast<int64_t>(amount);
    return 0;
}

// ---- texts, flags and the home directory

template <size_t N> int text_field(uf_change &c, char (&dst)[N], const char *fmt) {
    // SITE TAGLINE refuses the same.
    if (!account_text_ok(c.value)) return uf_refuse(c, str::invalid_value);
    // The old text is kept so the log can show both values; the formats cut each text to a fixed
    // width.
    char old[N];
    kv_strncpy(old, dst, N);
    set_field(dst, c.value);
    c.report.log(fmt, admin(), target(c), old, dst);
    return 0;
}
int tagline(uf_change &c) {
    return text_field(c, ug.tagline, "'%.23s' changed tagline for '%.23s' from '%.64s' to '%.64s'");
}
int comment(uf_change &c) {
    return text_field(c, ug.comment, "'%.23s' changed comment for '%.23s' from '%.50s' to '%.50s'");
}
// Goes through the same text checks as tagline and needs -change, unlike homedir.
int startup_dir(uf_change &c) {
    return text_field(c, ug.startup_dir, "'%s' changed startup_dir for '%s' from '%.64s' to '%.64s'");
}

// Only the first "master" entry is read; its arguments are scanned until the first null or
// ACL_MAX_ARGS.
bool named_master(const char *name) {
    acl_entry *cur = nullptr;
    acl_entry *e = getaclentry("master", &cur);
    for (int i = 0; e && i < ACL_MAX_ARGS && e->arg[i]; ++i)
        if (strcmp(e->arg[i], name) == 0) return true;
    return false;
}

// Checks run in order: right, siteop target, flag 6, flag 2, sign. Each test looks anywhere in the
// value, so "+a6" is refused as a whole.
int flags(uf_change &c) {
    if (!has_access("-changeflags", c.quiet, 0, nullptr)) return uf_refuse_silent(c);
    if (has_type(ug.flags, FLAG_SITEOP) && field(ug.name) != field(uf.name) && !named_master(uf.name))
        return uf_refuse(c, str::change_siteop_flags_master_only);
    const std::string &v = c.value;
    if (v.find('6') != std::string::npos) return uf_refuse(c, str::change_deleted_flag_refused);
    // Flag 2 is sent to SITE CHGADMIN. The reply is a literal text, so the target is released here
    // instead of through uf_refuse.
    if (v.find('2') != std::string::npos) {
        unlock_userfile(target(c));
        if (!c.quiet) reply(c.code, "%s", "!DFlag '2' : Use !HSITE CHGADMIN !Dto change.!0");
        return 1;
    }
    if (v[0] != '+' && v[0] != '-') return uf_refuse(c, str::change_flags_sign);
    // The old flags are kept for the log and for the rollback below.
    char old[sizeof ug.flags];
    kv_strncpy(old, ug.flags, sizeof old);
    // Changing no flag is answered but still returns 0, so the unchanged record is written.
    if (change_flags(ug.flags, v.c_str()) == 0) {
        if (!c.quiet) stringreply(c.code, str::change_no_flag_changed, 1);
    } else {
        c.report.log("'%.23s' changed flags for '%.23s' from '%s' to '%s'", admin(), target(c), old, ug.flags);
    }
    // Siteop and gadmin together only draw a warning, but anonymous combined with either admin
    // flag restores the old flags and refuses.
    bool admin_flag = has_type(ug.flags, FLAG_SITEOP) || has_type(ug.flags, FLAG_GADMIN);
    if (!c.quiet && has_type(ug.flags, FLAG_SITEOP) && has_type(ug.flags, FLAG_GADMIN))
        stringreply(c.code, str::change_siteop_and_gadmin, 1, target(c));
    if (has_type(ug.flags, FLAG_ANONYMOUS) && admin_flag) {
        kv_strncpy(ug.flags, old, sizeof ug.flags);
        unlock_userfile(target(c));
        if (!c.quiet) reply(c.code, "%s", "!DError: cannot give both anonymous and admin flags.!0");
        return 1;
    }
    return 0;
}

// The user file is written (unchanged) before the passwd entry: a file
// that cannot be written leaves the home as it was, and the change is
// answered as the failure it is.
int home_dir(uf_change &c) {
    if (!has_access("-changehomedir", c.quiet, 0, nullptr)) return uf_refuse_silent(c);
    bool unwritten = false;
    // Records a failed user file write in unwritten, so the branch below can tell that failure
    // apart from homedir's other outcomes.
    auto write_user = [&] { return !(unwritten = update_user(&ug) != 0); };
    if (homedir(c.code, c.quiet, target(c), c.value.c_str(), write_user) != 1) {
        if (unwritten) return uf_unwritten(c, target(c));
        unlock_userfile(target(c));
        return 1;
    }
    // Answered and logged directly rather than claimed: ufchange counts a home change as stored
    // whatever update_owner returns.
    if (!c.quiet) stringreply(c.code, str::homedir_set, 1, target(c), c.value.c_str());
    c.report.log("'%s' changed homedir for '%s' to %s", admin(), target(c), c.value.c_str());
    return 0;
}

// This order fixes the index find_field returns and the order of the help list. Rows with
// own_right true check their own right keyword; every other row, and any unknown field, needs
// -change in ufchange.
const field_row rows[] = {
    {{"ratio", "[0-9] The user's ratio"}, ratio, true},
    {{"sratio", "[Str] [0-9] User's section ratio"}, sratio, true},
    {{"max_dlspeed", "[Str] User's max download speed in KiloBytes/sec"}, max_dlspeed, false},
    {{"max_ulspeed", "[Str] User's max upload speed in KiloBytes/sec"}, max_ulspeed, false},
    {{"max_sim_down", "[Num] User's max simultaneous downloads"}, max_sim_down, false},
    {{"max_sim_up", "[Num] User's max simultaneous uploads"}, max_sim_up, false},
    {{"wkly_allotment", "[Num,Num] Section,Weekly credit allotment"}, wkly_allotment, true},
    {{"idle_time", "[Str] The user's default idle time"}, idle_time, false},
    {{"tagline", "[Str] The user's tagline"}, tagline, false},
    {{"comment", "[Str] The user's comment"}, comment, false},
    {{"num_logins", "[Num] [Num] Max concurrent connections [ from same IP ] (0=unlimited)"}, num_logins, false},
    {{"time_limit", "[Str] User's time limit"}, time_limit, false},
    {{"timeframe", "[0-23 0-23] The hours between which the user can log in"}, timeframe, false},
    {{"credits", "[Kb]  User's Credits (use SITE GIVE to ADD)"}, credits, false},
    {{"flags", "[Str] User's Flags"}, flags, true},
    {{"homedir", "[Str] User's Home Directory"}, home_dir, true},
    {{"startup_dir", "[Str] User's Start-up Directory"}, startup_dir, false},
    {{"expires", "[Date] Date after which a user expires (yyyy-mm-dd}"}, expires, false},
};

// Built once, on the first call, from rows and in the same order, so an index into it is also an
// index into rows.
const std::vector<change_field> &fields() {
    static const std::vector<change_field> list = [] {
        std::vector<change_field> v;
        for (const field_row &r : rows) v.push_back(r.f);
        return v;
    }();
    return list;
}

} // namespace

// Lists the fields and then sends command_ok as the closing line.
void ufchange_help(int code) {
    list_fields(code, fields());
    stringreply(code, str::command_ok, 0);
}

// Parses "<user> <field> <value>", refuses help requests, unknown users, templates, unknown
// fields, missing rights and empty values, then applies the field's rule inside update_owner under
// the target's lock. Returns 0 only when the change was stored.
int ufchange(int code, char *text, int quiet) {
    char *rest = text ? text : const_cast<char *>("");
    char *word = next_word(&rest);
    if (!word) {
        if (!quiet) stringreply(code, str::existing_user_needed, 0);
        return 1;
    }
    continuation_hold lines; // lines told before a failed write take its code
    // The target is cut to 23 characters, the same width the log formats use with %.23s.
    uf_change c{code, quiet, std::string(word, strnlen(word, 23)), {}, {}, {}};
    const char *user = c.user.c_str();
    // Only the first four characters are compared, without case, so a name such as "Helper" also
    // brings up the help.
    if (strncasecmp(user, "HELP", 4) == 0) {
        if (!quiet) ufchange_help(code);
        return 1;
    }
    if (!isuser(user)) {
        if (!quiet) stringreply(code, str::text_user_missing, 0, user);
        return 1;
    }
    // Names starting with "default." are refused here, as valid_new_username refuses them for new
    // accounts.
    if (strncmp(user, "default.", 8) == 0) {
        if (!quiet) stringreply(code, str::change_templates_refused, 0);
        return 1;
    }
    char *name = next_word(&rest);
    if (!name) {
        if (!quiet) ufchange_help(code);
        return 1;
    }
    int row = find_field(fields(), name);
    // An unknown field, or a row without its own right, requires -change; when the right is
    // refused, 1 is returned without a reply here.
    if ((row < 0 || !rows[row].own_right) && !has_access("-change", quiet, 0, nullptr)) return 1;
    c.value = rest_value(&rest);
    bool is_home = row >= 0 && rows[row].rule == home_dir;
    // Only homedir may take an empty value. An unknown field is refused even when a value is
    // given.
    if ((c.value.empty() && !is_home) || row < 0) {
        if (!quiet) field_refusal(code, fields(), name, c.value.empty());
        return 1;
    }
    // An anonymous session never writes its own record: a change of it
    // would be answered as made and lost (a home directory lives in passwd).
    if (!is_home && own_anonymous_record(user)) {
        if (!quiet) stringreply(code, str::anonymous_own_record, 0);
        return 1;
    }
    // Failing to read the administrator's own file ends the command before the target is locked.
    if (load_userfile(uf.name)) {
        if (!quiet) stringreply(code, str::userfile_read_failed, 0);
        return 1;
    }
    // One owner update (accounts/owner.h), as every change of credits:
    // the rule changes the record loaded under the target's lock.
    bool ruled = false, refused = false;
    // The callback returns true to have the record written. On a refusal it returns false after
    // the rule or uf_refuse has already answered and released the target.
    owner_result r = update_owner(
        user,
        [&](user_rec &) {
            // uf_refuse returns 1, so refused becomes true and the callback returns false.
            if (has_type(ug.flags, FLAG_DELETED)) return !(refused = uf_refuse(c, str::change_user_deleted, user));
            // ratio and wkly_allotment test the target while counting the slots.
            bool counted = rows[row].rule == ratio || rows[row].rule == wkly_allotment;
            // Every other field first goes through gadmin_target's check on the target.
            if (!counted && gadmin_target(c)) return !(refused = true);
            if (rows[row].rule(c)) return !(refused = true);
            ruled = true;
            // A home directory lives in the passwd file; its rule wrote the
            // user file already.
            return !is_home;
        },
        true, owner_use::command);
    if (refused) return 1;
    // Neither flag is set only when the callback never ran, and that is answered as a missing
    // user.
    if (!ruled) return uf_refuse(c, str::no_such_user, user);
    // A home change counts as stored because its rule wrote the files itself; any other field
    // counts only when update_owner reports written.
    bool stored = is_home || r == owner_result::written;
    // settle writes back the group file a failed store leaves behind and drops its lock; finish
    // sends the claimed lines only when the change was stored.
    c.slots.settle(stored);
    c.report.finish(stored);
    if (!stored) return uf_unwritten(c, user);
    if (!quiet) stringreply(code, str::command_ok, 0);
    return 0;
}
