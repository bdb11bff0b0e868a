// SITE USER without a name and SITE USERS: the short list of user names and
// the detailed list of a class of users with their totals; and the deleted
// users that SITE READD offers.
#include "site/userlists.h"

#include "accounts/membership.h"
#include "accounts/rights.h"
#include "accounts/userrec.h"
#include "accounts/userscan.h"
#include "process/config.h"
#include "process/globals.h"
#include "process/strnames.h"
#include "process/util.h"
#include "session/access.h"
#include "texts/message.h"
#include "wire/reply.h"

#include <cctype>
#include <cstring>
#include <strings.h>

namespace {

// Whether the `hideuser` rights hide the user in ug from the session user.
bool hidden_from_lists() {
    acl_entry *cursor = nullptr;
    // With no hideuser entry configured at all, nobody is hidden and has_access is not asked.
    if (!getaclentry("hideuser", &cursor)) return false;
    int hidden;
    {
        // ug stands as the session record, so the hideuser right is tested on the listed user; a
        // siteop session user still sees everyone.
        session_user_as as(ug);
        hidden = has_access("hideuser", 1, 0, nullptr);
    }
    return hidden && !has_type(uf.flags, FLAG_SITEOP);
}

// An out-of-range SECTION falls back to section 0, keeping the sections index in bounds.
int current_section() { return SECTION >= 0 && SECTION < MAX_SECTIONS ? SECTION : 0; }
int current_credit_section() { return CSECTION >= 0 && CSECTION < MAX_SECTIONS ? CSECTION : 0; }

bool is_leech(const user_rec &u) { return effective_ratio(u, current_section()) == 0; }

// The SITE USERS classes that name a flag type.
struct named_class {
    const char *word;
    int type;
};
constexpr named_class named_classes[] = {
    {"siteop", FLAG_SITEOP},   {"gadmin", FLAG_GADMIN},       {"glock", FLAG_GLOCK},   {"exempt", FLAG_EXEMPT},
    {"deleted", FLAG_DELETED}, {"useredit", FLAG_USEREDIT},   {"anonymous", FLAG_ANONYMOUS},
    {"nuke", FLAG_NUKE},       {"unnuke", FLAG_UNNUKE},       {"undupe", FLAG_UNDUPE}, {"kick", FLAG_KICK},
    {"kill", FLAG_KILL},       {"take", FLAG_TAKE},           {"give", FLAG_GIVE},     {"users", FLAG_USERS},
    {"idler", FLAG_IDLER},
};

// Which users a class word selects.
struct user_class {
    // unknown stays when no rule in the constructor matches; list_detail then refuses the command.
    enum { group, all, prefix, leech, flag_type, letter, unknown } kind = unknown;
    std::string text; // group name or name prefix
    int value = 0;    // flag type or letter

    explicit user_class(const std::string &word) {
        // Rules are tried in order: "=name" a group, "all" or "*" everyone, a trailing "*" a name
        // prefix, "leech", a flag word, then one character as a flag letter. "=staff" selects
        // group staff, "ab*" names starting with ab. The first and last characters are read, so
        // the word is expected to be non-empty.
        if (word[0] == '=') {
            kind = group;
            text = word.substr(1);
        } else if (!strcasecmp(word.c_str(), "all") || word == "*") {
            kind = all;
        } else if (word.back() == '*') {
            kind = prefix;
            text = word.substr(0, word.size() - 1);
        } else if (!strcasecmp(word.c_str(), "leech")) {
            kind = leech;
        } else {
            for (const named_class &c : named_classes)
                if (!strcasecmp(word.c_str(), c.word)) {
                    kind = flag_type;
                    value = c.type;
                    return;
                }
            if (word.size() == 1) {
                kind = letter;
                // The letter is stored uppercased, so "a" looks for the flag 'A'.
                value = toupper(static_cast<unsigned char>(word[0]));
            }
        }
    }

    // Tested on the user in ug.
    bool selects() const {
        switch (kind) {
        case group: return isingroup(text.c_str());
        case all: return true;
        // Case is ignored.
        case prefix: return strncasecmp(ug.name, text.c_str(), text.size()) == 0;
        case leech: return is_leech(ug);
        case flag_type: return has_type(ug.flags, value);
        case letter: return strchr(ug.flags, value) != nullptr;
        case unknown: break;
        }
        return false;
    }
};

// Zero shows "0MB"; otherwise whole MB are padded to five, so 5000 KB gives "    4MB".
std::string mb_column(uint64_t kb) { return kb ? strprintf("%5luMB", static_cast<unsigned long>(kb / 1024)) : "0MB"; }

// One user's line of SITE USERS.
std::string detail_line(const user_rec &u) {
    // Later tests win: a deleted siteop is coloured !A, and a siteop who is also a gadmin !H.
    const char *colour = "!E";
    if (has_type(u.flags, FLAG_GADMIN)) colour = "!h";
    if (has_type(u.flags, FLAG_SITEOP)) colour = "!H";
    if (has_type(u.flags, FLAG_DELETED)) colour = "!A";
    const section_block &s = u.sections[current_section()];
    // Credits are held in KB and shown as whole MB from the credit section; a leech's figure is
    // coloured !G.
    float credits = static_cast<float>(u.sections[current_credit_section()].credits) / 1024;
    char line[500];
    snprintf(line, sizeof line, "%s%-15s !e%-9.9s  !gUL!G:!g%7.7s      !gDL!G:!g%7.7s      !gCredit!G:!g %s%5.0fMB",
             colour, u.name, u.groups[0], mb_column(s.xfer[ALLUP].kbytes).c_str(),
             mb_column(s.xfer[ALLDN].kbytes).c_str(), is_leech(u) ? "!G" : "", static_cast<double>(credits));
    return line;
}

} // namespace

int userlist(int code) {
    std::string site = printable(acl_value("sitename_short"));
    stringreply(code, str::users_of_header, 1, site.c_str());
    stringreply(code, str::users_rule, 1);
    std::string line;
    int count = 0, on_line = 0;
    bool opened = for_each_user(owner_not_both_99, [&] {
        // Deleted and hidden users are skipped; names go six to a line, each padded to 12
        // characters.
        if (has_type(ug.flags, FLAG_DELETED) || hidden_from_lists()) return true;
        line += strprintf("%-11.11s ", ug.name);
        ++count;
        if (++on_line == 6) {
            stringreply(code, str::users_line, 1, printable(line).c_str());
            line.clear();
            on_line = 0;
        }
        return true;
    });
    // The caller closes the listing with the count.
    if (!opened) stringreply(code, str::dir_open_failed, 1, users_dir().c_str());
    if (on_line) {
        line.resize(77, ' ');
        stringreply(code, str::users_line, 1, printable(line).c_str());
    }
    stringreply(code, str::users_rule, 1);
    stringreply(code, str::users_end, 1);
    lreply(code, "%s", "");
    return count;
}

void list_detail(int code, const char *text) {
    char buf[129];
    // The text is cut to 128 characters; null reads as empty.
    kv_strncpy(buf, text ? text : "", sizeof buf);
    char *rest = buf;
    const char *word = next_word(&rest);
    // Nothing but blanks asks for the same as no argument.
    user_class cls(word ? word : "ALL");
    if (cls.kind == user_class::group) {
        char group[sizeof buf];
        kv_strncpy(group, cls.text.c_str(), sizeof group);
        // The name is copied into a writable buffer for isgroup, which is read back as the group's
        // stored spelling.
        if (!isgroup(group, 1, 1, 0)) {
            stringreply(code, str::no_such_group_admin, 0, group);
            return;
        }
        cls.text = group; // the stored spelling
    } else if (word && !strcasecmp(word, "help")) {
        show_help(code, "site.users");
        stringreply(code, str::command_ok, 0);
        return;
    }
    // Deleted users are listed only for the class "deleted" or "6"; otherwise they are counted but
    // not shown.
    bool show_deleted = word && (!strcasecmp(word, "deleted") || !strcmp(word, "6"));

    stringreply(code, str::users_stats_header, 1);
    unsigned long up_mb = 0, down_mb = 0, up_files = 0, down_files = 0;
    int shown = 0, siteops = 0, gadmins = 0, leeches = 0, deleted = 0;
    bool refused = false;
    bool opened = for_each_user(owner_not_both_99, [&] {
        if (hidden_from_lists()) return true;
        // An unknown class is reported at the first visible user and the scan stops; with no
        // visible user, no error is given and zero totals follow.
        if (cls.kind == user_class::unknown) {
            stringreply(code, str::users_unknown_class, 0);
            refused = true;
            return false;
        }
        if (!cls.selects()) return true;
        // The count comes before the show_deleted test, so the deleted total covers every selected
        // deleted user, listed or not.
        if (has_type(ug.flags, FLAG_DELETED)) {
            ++deleted;
            if (!show_deleted) return true;
        }
        lreply(code, "%s", printable(detail_line(ug)).c_str());
        const section_block &s = ug.sections[current_section()];
        // Each user adds whole MB of the current section's all-time counters, so two users of 1500
        // KB add 2 MB, not 2.9.
        up_mb += s.xfer[ALLUP].kbytes / 1024;
        down_mb += s.xfer[ALLDN].kbytes / 1024;
        up_files += s.xfer[ALLUP].files;
        down_files += s.xfer[ALLDN].files;
        siteops += has_type(ug.flags, FLAG_SITEOP);
        gadmins += has_type(ug.flags, FLAG_GADMIN);
        leeches += is_leech(ug);
        ++shown;
        return true;
    });
    if (!opened) {
        stringreply(code, str::dir_open_failed, 0, users_dir().c_str());
        return;
    }
    // The unknown-class reply has already ended the command.
    if (refused) return;
    stringreply(code, str::users_stats_totals, 1, up_mb, down_mb, up_files, down_files);
    stringreply(code, str::users_stats_classes, 1, siteops, gadmins, leeches, deleted);
    stringreply(code, str::users_listed, 0, shown);
}

int list_deleted_users(int code) {
    static const char prefix[] = "!B!5 ";
    std::string line = prefix;
    int count = 0, on_line = 0;
    // Unlike the other lists, no owner filter applies; only deleted users over whom the session
    // user has a non-zero group-admin level are listed.
    for_each_user([](const struct stat &) { return true; }, [&] {
        if (!has_type(ug.flags, FLAG_DELETED) || is_gadmin_of(&uf, &ug, 0) == 0) return true;
        line += strprintf("%-11.11s ", ug.name);
        ++count;
        if (++on_line == 6) {
            lreply(code, "%s", printable(line).c_str());
            line = prefix;
            on_line = 0;
        }
        return true;
    });
    // Full lines are 77 characters wide; a last partial one is made as wide.
    if (on_line) line.resize(77, ' ');
    // The last line is sent even with no names, so an empty list still gives a line holding just
    // the prefix.
    lreply(code, "%s", printable(line).c_str());
    // Returns how many deleted users were listed.
    return count;
}
