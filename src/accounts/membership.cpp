// The group tests the rest of the daemon asks: is this a group, is the user
// in it or its administrator, may an administrator act on a user, may the
// session enter a private path.
#include "accounts/membership.h"

#include "accounts/groupfile.h"
#include "accounts/grouplock.h"
#include "accounts/grouprec.h"
#include "accounts/grp.h"
#include "accounts/rights.h"
#include "accounts/userrec.h"
#include "process/config.h"
#include "process/log.h"
#include "process/util.h"

#include <cstring>
#include <string>
#include <strings.h>

namespace {

// exact 1 compares case-sensitively; 0 ignores case.
bool same(const char *a, const char *b, int exact) { return exact ? strcmp(a, b) == 0 : strcasecmp(a, b) == 0; }

// Equal names compared without case have equal lengths: the stored
// spelling always fits over the caller's text.
void copy_spelling(char *name, const char *stored) { memcpy(name, stored, strlen(stored)); }

// An empty slot never matches.
bool slot_is(const char (&slot)[16], const char *name) { return slot[0] && field(slot) == std::string_view(name); }

// Lock and load a group account file; a file that locks but does not load
// is let go again, so a refusal never leaves a lock behind.
bool lock_and_load(const char *group) {
    if (lock_groupfile(group)) return false;
    if (load_groupfile(group) == 0) return true;
    unlock_groupfile(group);
    return false;
}

} // namespace

// Closed and opened again for reading, so later lookups see the file as it is now.
void load_groups() {
    if (gr_is_open()) gr_close();
    gr_open(0);
}

// Returns 1 for an entry of the site group file, 2 for a privgroup and 0 for neither. Without
// exact, the caller's name takes the stored spelling.
int isgroup(char *name, int priv, int chgrp_priv, int exact) {
    if (!name || !*name) return 0;
    if (!gr_is_open()) gr_open(0);
    for (const gr_entry *e : gr_entries()) {
        if (!same(e->gr_name.c_str(), name, exact)) continue;
        if (!exact) copy_spelling(name, e->gr_name.c_str());
        return 1;
    }
    // Privgroups are looked at only when priv is asked for, and with chgrp_priv only for sessions
    // allowed "-chgrp-priv".
    if (!priv || (chgrp_priv && !access_allowed("-chgrp-priv", 0, nullptr))) return 0;
    acl_entry *cursor = nullptr;
    while (acl_entry *e = getaclentry("privgroup", &cursor)) {
        // A privgroup entry without a name ends the search.
        if (!e->arg[0]) break;
        if (!same(e->arg[0], name, exact)) continue;
        if (!exact) copy_spelling(name, e->arg[0]);
        return 2;
    }
    return 0;
}

int isingroup(const char *name) {
    if (!name || !*name) return 0;
    // Every slot is checked, public and private, empty ones included.
    for (int i = 0; i < MAX_GROUPS; ++i)
        if (slot_is(ug.groups[i], name) || slot_is(ug.private_groups[i], name)) return 1;
    return 0;
}

int isgadmin(const user_rec *rec, const char *group) {
    if (!rec) my_assert_fail("rec", __FILE__, __LINE__, __func__);
    if (!group) return 0;
    // Groups are taken as packed at the front, as compact_groups leaves them, so the first empty
    // slot ends the search. A gadmin value of 1 marks the slot's group as administered.
    for (int i = 0; i < MAX_GROUPS && rec->groups[i][0]; ++i)
        if (slot_is(rec->groups[i], group) && rec->gadmin[i] == 1) return 1;
    return 0;
}

// dst must hold a whole group slot.
int first_gadmin_group(char *dst) {
    for (int i = 0; i < MAX_GROUPS && uf.groups[i][0]; ++i) {
        if (uf.gadmin[i] != 1) continue;
        kv_strncpy(dst, uf.groups[i], sizeof uf.groups[i]);
        return 1;
    }
    return 0;
}

int is_gadmin_of(user_rec *admin, user_rec *target, int mode) {
    if (!admin || !target) my_assert_fail("admin && target", __FILE__, __LINE__, __func__);
    bool gadmin = has_type(admin->flags, FLAG_GADMIN);
    // Mode 2 is about the target's primary group, slot 0. A group administrator must administer
    // it; any other admin passes. The result is 1 with the group file locked in gf, or 3 when it
    // would not lock and load.
    if (mode == 2) {
        std::string primary(field(target->groups[0]));
        if (gadmin && !isgadmin(admin, primary.c_str())) return 0;
        return lock_and_load(primary.c_str()) ? 1 : 3;
    }
    // Modes other than 2 need the group administrator flag: -1 without it.
    if (!gadmin) return -1;
    for (int a = 0; a < MAX_GROUPS && admin->groups[a][0]; ++a) {
        if (admin->gadmin[a] != 1) continue;
        for (int t = 0; t < MAX_GROUPS && target->groups[t][0]; ++t) {
            if (field(admin->groups[a]) != field(target->groups[t])) continue;
            // Mode 0 only asks whether admin administers one of the target's groups.
            if (mode == 0) return 1;
            // Any other mode also locks and loads that group file (2 when that fails). On 1 the
            // lock stays with the caller.
            return lock_and_load(std::string(field(target->groups[t])).c_str()) ? 1 : 2;
        }
    }
    // 0 means no shared administered group.
    return 0;
}

int siteop_out_of_reach(const user_rec *admin, const user_rec *target) {
    return has_type(target->flags, FLAG_SITEOP) && !has_type(admin->flags, FLAG_SITEOP);
}

gpath_rules::gpath_rules() {
    acl_entry *cursor = nullptr;
    while (acl_entry *e = getaclentry("privpath", &cursor)) {
        // A line without a path and rights ends the rules.
        if (!e->arg[0] || !e->arg[1]) break;
        std::string_view prefix(e->arg[0]);
        // "/site/priv/" and "/site/priv" name the same directory.
        while (prefix.size() > 1 && prefix.back() == '/') prefix.remove_suffix(1);
        // A verdict of -1 means not asked yet.
        rules_.push_back({prefix, e, -1});
    }
}

bool gpath_rules::visible(std::string_view p) const {
    for (const rule& r : rules_) {
        // The first rule whose prefix is p or a directory above it decides: prefix "/site/priv"
        // covers "/site/priv/x" but not "/site/private", and "/" covers every path.
        if (p.substr(0, r.prefix.size()) != r.prefix) continue;
        if (p.size() > r.prefix.size() && p[r.prefix.size()] != '/' && r.prefix != "/") continue;
        // Asked once per rule and then kept in this object.
        if (r.verdict < 0) r.verdict = access_allowed("privpath", 1, r.entry) ? 1 : 0;
        return r.verdict == 1;
    }
    // A path no rule covers is visible.
    return true;
}

bool gpath_rules::hides_below(std::string_view dir) const {
    while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
    for (const rule& r : rules_) {
        // A rule lies below dir when its prefix continues dir after a "/"; under "/" every rule
        // but "/" itself lies below.
        bool below = dir == "/" ? r.prefix.size() > 1
                                : r.prefix.size() > dir.size() && r.prefix.substr(0, dir.size()) == dir &&
                                      r.prefix[dir.size()] == '/';
        // visible answers with the first rule covering the prefix, which may be a broader one
        // above it.
        if (below && !visible(r.prefix)) return true;
    }
    return false;
}

int check_gpath(const char *path) {
    if (!path) return 0;
    // Built anew on each call, so the ACL is read each time.
    return gpath_rules().visible(path) ? 1 : 0;
}

void compact_groups(user_rec *u, bool privs) {
    // Each pass moves every entry at most one slot into an empty slot on its left, and MAX_GROUPS
    // - 1 passes bring the last slot to the front: ["a", "", "b"] becomes ["a", "b", ""].
    for (int pass = 0; pass < MAX_GROUPS - 1; ++pass) {
        for (int i = 0; i < MAX_GROUPS - 1; ++i) {
            if (!u->groups[i][0]) {
                memcpy(u->groups[i], u->groups[i + 1], sizeof u->groups[i]);
                // The administrator mark moves with its group; private groups move only when privs
                // is set.
                u->gadmin[i] = u->gadmin[i + 1];
                memset(u->groups[i + 1], 0, sizeof u->groups[i + 1]);
                u->gadmin[i + 1] = 0;
            }
            if (privs && !u->private_groups[i][0]) {
                memcpy(u->private_groups[i], u->private_groups[i + 1], sizeof u->private_groups[i]);
                memset(u->private_groups[i + 1], 0, sizeof u->private_groups[i + 1]);
            }
        }
    }
}
