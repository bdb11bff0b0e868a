// SITE GRPCHANGE: one field of one or more group account files.
#include "admin/gfchange.h"

#include "accounts/groupfile.h"
#include "accounts/grouplock.h"
#include "accounts/grouprec.h"
#include "accounts/membership.h"
#include "accounts/userrec.h"
#include "accounts/usertext.h"
#include "admin/change_report.h"
#include "admin/changebatch.h"
#include "process/globals.h"
#include "process/log.h"
#include "process/strnames.h"
#include "process/util.h"
#include "site/userinfo.h"
#include "wire/reply.h"

#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

namespace {

// Only this many characters of the field word are kept.
constexpr size_t max_field_name = 8192;

// The order must match the rows of fields() and of counters in apply, because both are indexed by
// the same row.
enum { F_SLOTS, F_LEECH, F_ALLOT, F_MAXALLOT, F_LOGINS, F_COMMENT };

const std::vector<change_field> &fields() {
    static const std::vector<change_field> list = {
        {"slots", "[Num] Group's max slots"},
        {"leech_slots", "[Num] Group's max leech slots"},
        {"allot_slots", "[Num] Group's max allotments"},
        {"max_allot_size", "[Kb]  Max size for the allotments given by gadmins to users from the group"},
        {"max_logins", "[Num] Group's max simultaneous logins"},
        {"comment", "[String] The groups comment"},
    };
    return list;
}

// A counter is 16 bits: a number outside that range would be stored as
// some other count (70000 as 4464), so it is refused.
bool read_counter(const std::string &v, int16_t &out) {
    int64_t n;
    if (!read_any_signed(v.c_str(), n) || n < INT16_MIN || n > INT16_MAX) return false;
    out = static_cast<int16_t>(n);
    return true;
}

// Parses and stores the value into gf, its log line into `report`; false
// when it does not parse or does not fit the field.
bool apply(int row, const std::string &value, const char *group, change_report &report) {
    const char *admin = uf.name;
    if (row == F_COMMENT) {
        if (!account_text_ok(value)) return false;
        // The old comment is copied before it is overwritten, so the log line can show both
        // values.
        char old[sizeof gf.comment];
        kv_strncpy(old, gf.comment, sizeof old);
        set_field(gf.comment, value);
        report.log("'%.23s' changed comment for '%.23s' from '%.50s' to '%.50s'", admin, group, old, gf.comment);
        return true;
    }
    if (row == F_MAXALLOT) {
        uint64_t n;
        if (!read_any_unsigned(value.c_str(), n)) return false;
        // The log line is made before the assignment, so "from" shows the stored value.
        report.log("'%.23s' changed group max_allot_size for '%.23s' from '%lu' to '%lu'", admin, group,
                   static_cast<unsigned long>(gf.max_allotment_size), static_cast<unsigned long>(n));
        gf.max_allotment_size = n;
        return true;
    }
    // The rows follow the field enum. The F_MAXALLOT row is empty because that field and F_COMMENT
    // return above before the table is used.
    static const struct {
        int16_t group_rec::*counter;
        const char *what;
    } counters[] = {
        {&group_rec::slots, "group slots"},
        {&group_rec::leech_slots, "group leech_slots"},
        {&group_rec::allotment_slots, "group allot_slots"},
        {nullptr, nullptr},
        {&group_rec::max_logins, "group max simult. logins"},
    };
    int16_t n;
    if (!read_counter(value, n)) return false;
    // A pointer to member picks the counter of gf for this row, so all four counters share one
    // parse and log path.
    int16_t &dst = gf.*counters[row].counter;
    report.log("'%.23s' changed %s for '%.23s' from '%d' to '%d'", admin, counters[row].what, group, dst, n);
    dst = n;
    return true;
}

std::string groups_dir() { return std::string(datapath) + "/groups"; }

} // namespace

// The order of checks is: group word, HELP, group exists, not a template, field word, field known
// with a value; only then is the file locked and loaded. quiet suppresses every reply, so batch
// callers print their own lines. 0 only when the change was stored.
int gfchange(int code, char *text, int quiet) {
    char *rest = text ? text : const_cast<char *>("");
    char *word = next_word(&rest);
    char group[24] = "";
    if (word) kv_strncpy(group, word, sizeof group);
    if (!word) {
        if (!quiet) stringreply(code, str::no_such_group, 0, group);
        return 1;
    }
    // The match is a case-insensitive prefix of four letters, so "helpme" also lists the fields.
    if (strncasecmp(group, "HELP", 4) == 0) {
        if (!quiet) {
            list_fields(code, fields());
            stringreply(code, str::command_ok, 0);
        }
        return 1;
    }
    if (!isgroup(group, 0, 0, 0)) {
        if (!quiet) stringreply(code, str::no_such_group_admin, 0, group);
        return 1;
    }
    // This test is case-sensitive, unlike the HELP test.
    if (strncmp(group, "default.", 8) == 0) {
        if (!quiet) stringreply(code, str::change_templates_refused, 0);
        return 1;
    }
    char *name = next_word(&rest);
    if (!name) {
        if (!quiet) {
            // A group with no field named is shown instead of changed.
            showgroup(code, group);
        }
        return 1;
    }
    std::string fname(name, strnlen(name, max_field_name));
    std::string value = rest_value(&rest);
    int row = find_field(fields(), fname.c_str());
    if (value.empty() || row < 0) {
        if (!quiet) field_refusal(code, fields(), fname.c_str(), value.empty());
        return 1;
    }
    if (lockload_groupfile(group)) {
        // The lock is released even when the load fails.
        unlock_groupfile(group);
        if (!quiet) stringreply(code, str::groupfile_unreadable, 0, group);
        return 1;
    }
    change_report report;
    if (!apply(row, value, group, report)) {
        unlock_groupfile(group);
        if (!quiet) stringreply(code, str::invalid_value, 0);
        return 1;
    }
    bool stored = update_groupfile(gf) == 0;
    // The report's log lines are written only when update_groupfile stored the change, and before
    // the final reply.
    report.finish(stored);
    if (!stored) {
        if (!quiet) stringreply(550, str::userfile_write_failed, 0, group);
        return 1;
    }
    if (!quiet) stringreply(code, str::command_ok, 0);
    return 0;
}

int gfchange_mult(char *text) { return change_list(text, gfchange, str::change_group_names_braces); }

// Only groups whose account file loads are changed. The reply gives the count, and 0 is returned
// when at least one group changed.
int gfchange_all(char *text) {
    std::vector<std::string> all, names;
    if (!account_names(groups_dir(), all)) {
        stringreply(200, str::dir_open_failed, 0, groups_dir().c_str());
        return 1;
    }
    for (const std::string &n : all)
        if (load_groupfile(n.c_str()) == 0) names.push_back(n);
    int changed = change_each(names, text ? text : "", gfchange);
    stringreply(200, str::groups_changed_count, 0, changed);
    return changed ? 0 : 1;
}
