// SITE GROUPS and SITE GINFO: the groups of the site with their member
// counts, and one group's members with their statistics.
#include "admin/grouplists.h"

#include "accounts/groupfile.h"
#include "accounts/grouprec.h"
#include "accounts/grp.h"
#include "accounts/membership.h"
#include "accounts/rights.h"
#include "accounts/userrec.h"
#include "accounts/userscan.h"
#include "process/config.h"
#include "process/globals.h"
#include "process/strnames.h"
#include "process/util.h"
#include "session/access.h"
#include "texts/cookie.h"
#include "texts/message.h"
#include "wire/reply.h"

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

namespace {

void put_slot(int k, const std::string &text) { kv_strncpy(cc.s[k], text.c_str(), sizeof cc.s[k]); }

// A ginfo template, or line 358 naming the one that is missing.
void ginfo_text(int code, const char *name) {
    if (!show_text(code, "%s", name)) stringreply(code, str::text_missing, 1, name);
}

// Joins arg[1] onward with single spaces, stopping at the first null argument or at ACL_MAX_ARGS;
// arg[0] is the group name and is left out. For example, the arguments "staff", "Site", "crew"
// give "Site crew".
std::string privgroup_description(const acl_entry *e) {
    std::string d;
    for (int i = 1; i < ACL_MAX_ARGS && e->arg[i]; ++i) d += (i > 1 ? " " : "") + std::string(e->arg[i]);
    return d;
}

} // namespace

void list_available_groups(int code) {
    stringreply(code, str::groups_header, 1);
    stringreply(code, str::groups_rule, 1);
    if (!gr_is_open()) gr_open(0);
    std::vector<const gr_entry *> groups = gr_entries();
    // Counts run parallel to `groups` by index, so members[g] belongs to groups[g].
    std::vector<int> members(groups.size(), 0);
    bool listed = for_each_user(
        owner_not_both_99,
        [&] {
            // Deleted users count towards no group.
            if (has_type(ug.flags, FLAG_DELETED)) return true;
            for (size_t g = 0; g < groups.size(); ++g)
                for (int i = 0; i < MAX_GROUPS; ++i)
                    if (ug.groups[i][0] && field(ug.groups[i]) == groups[g]->gr_name) {
                        ++members[g];
                        break;
                    }
            return true;
        });
    // When the user directory cannot be walked, the only answer is the closing failure line; no
    // group lines are sent.
    if (!listed) {
        stringreply(code, str::dir_open_failed, 0, users_dir().c_str());
        return;
    }
    for (size_t g = 0; g < groups.size(); ++g)
        stringreply(code, str::groups_line, 1, members[g], groups[g]->gr_name.c_str(),
                    printable(groups[g]->gr_passwd).c_str());
    lreply(code, "%s", "");
    int ngroups = static_cast<int>(groups.size());
    // Private groups are listed and counted only for a session with -chgrp-priv; everyone else
    // gets just the public count.
    if (has_access("-chgrp-priv", 1, 0, nullptr)) {
        int npriv = 0;
        acl_entry *cursor = nullptr;
        while (acl_entry *e = getaclentry("privgroup", &cursor)) {
            // The first privgroup entry without a name ends the listing, and later entries are
            // neither shown nor counted.
            if (!e->arg[0]) break;
            stringreply(code, str::groups_private_line, 1, e->arg[0], privgroup_description(e).c_str());
            ++npriv;
        }
        stringreply(code, str::groups_count_private, 0, ngroups, npriv);
    } else {
        stringreply(code, str::groups_count, 0, ngroups);
    }
    load_groups();
}

void groupinfo(int code, const char *text) {
    char group[8193];
    // A null text is taken as empty. The copy is cut to the buffer, so an overlong name is judged
    // by its first 8192 characters.
    kv_strncpy(group, text ? text : "", sizeof group);
    // Only the leading and trailing blanks go; the name itself stays as given.
    char *start = group;
    while (*start && isspace(static_cast<unsigned char>(*start))) ++start;
    size_t len = strlen(start);
    while (len && isspace(static_cast<unsigned char>(start[len - 1]))) start[--len] = 0;
    // An unknown group gets a single final reply, and no head template is shown.
    if (!isgroup(start, 1, 0, 0)) {
        stringreply(code, str::no_such_group, 0, start);
        return;
    }
    ginfo_text(code, "ginfo.head");
    uint64_t up_kb = 0, down_kb = 0;
    unsigned long up_files = 0, down_files = 0;
    int members = 0, leeches = 0;
    bool body_missing = false;
    bool listed = for_each_user(
        owner_neither_99,
        [&] {
            if (!isingroup(start)) return true;
            // A SECTION outside 0..MAX_SECTIONS-1 falls back to section 0, here and for the ratio.
            const section_block &s = ug.sections[SECTION >= 0 && SECTION < MAX_SECTIONS ? SECTION : 0];
            const transfer_counter &up = s.xfer[ALLUP], &down = s.xfer[ALLDN];
            // A siteop mark takes precedence over the group-admin mark; for example, a siteop who
            // also administers the group shows '*', not '+'.
            char mark = has_type(ug.flags, FLAG_SITEOP) ? '*' : isgadmin(&ug, start) ? '+' : ' ';
            int ratio = effective_ratio(ug, SECTION >= 0 && SECTION < MAX_SECTIONS ? SECTION : 0);
            put_slot(0, std::string(1, mark) + std::string(field(ug.name)));
            put_slot(1, strprintf("%d", static_cast<int>(up.files)));
            // Kilobytes are divided by 1024 to give megabytes; 2048 kbytes becomes "2.000000".
            put_slot(2, strprintf("%f", static_cast<double>(up.kbytes) / 1024));
            put_slot(3, strprintf("%d", static_cast<int>(down.files)));
            put_slot(4, strprintf("%f", static_cast<double>(down.kbytes) / 1024));
            // A ratio of 0 shows as "leech"; a ratio of 3 shows as " 1:3 ".
            put_slot(5, ratio == 0 ? std::string("leech") : strprintf(" 1:%1d ", ratio));
            put_slot(6, has_type(ug.flags, FLAG_DELETED) ? std::string("   ***DELETED***") : std::string(field(ug.tagline)));
            // The allotment counts only when its section equals the raw SECTION, without the
            // fallback to 0 used above.
            double allot = ug.allotment_section == SECTION ? static_cast<double>(ug.weekly_allotment) / 1024 : 0.0;
            put_slot(7, strprintf("%f", allot));
            up_kb += up.kbytes;
            down_kb += down.kbytes;
            up_files += up.files;
            down_files += down.files;
            ++members;
            leeches += ratio == 0;
            // show_text is still tried for every member, but the missing-template line goes out at
            // most once per command.
            if (!show_text(code, "ginfo.body") && !body_missing) {
                body_missing = true;
                stringreply(code, str::text_missing, 1, "ginfo.body");
            }
            return true;
        });
    if (!listed) {
        stringreply(code, str::dir_open_failed, 0, users_dir().c_str());
        return;
    }
    // Every slot is cleared so that the last member's values cannot show in the footer. Slot 6
    // stays empty, and slots 7-9 are filled only when the group file loads.
    for (int k = 0; k < COOKIE_SLOTS; ++k) cc.s[k][0] = 0;
    put_slot(0, strprintf("%f", static_cast<double>(up_kb) / 1024));
    put_slot(1, strprintf("%f", static_cast<double>(down_kb) / 1024));
    put_slot(2, strprintf("%lu", up_files));
    put_slot(3, strprintf("%lu", down_files));
    put_slot(4, strprintf("%d", members));
    put_slot(5, strprintf("%d", leeches));
    // Only a return of 0 fills the slot figures; otherwise the footer gets empty slots 7-9.
    if (load_groupfile(start) == 0) {
        put_slot(7, strprintf("%d", gf.slots));
        put_slot(8, strprintf("%d", gf.leech_slots));
        put_slot(9, strprintf("%d", gf.allotment_slots));
    }
    ginfo_text(code, "ginfo.foot");
    stringreply(code, str::command_ok, 0);
}
