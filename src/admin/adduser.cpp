// SITE ADDUSER and SITE GADDUSER: a passwd entry, a user account file made
// from a template, and the first IP masks of a new user.
#include "admin/adduser.h"

#include "accounts/grp.h"
#include "accounts/membership.h"
#include "accounts/passwd.h"
#include "accounts/password.h"
#include "accounts/rights.h"
#include "accounts/userlock.h"
#include "admin/groupedit.h"
#include "admin/ipmasks.h"
#include "admin/passrules.h"
#include "admin/purge.h"
#include "admin/pwaccount.h"
#include "admin/useradmin.h"
#include "process/config.h"
#include "process/globals.h"
#include "process/log.h"
#include "process/signals.h"
#include "process/strnames.h"
#include "process/util.h"
#include "texts/message.h"
#include "wire/reply.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <vector>

namespace {

constexpr int max_new_masks = 5;
constexpr size_t new_mask_width = 40;
constexpr int no_group_gid = 100;

bool site_full() {
    acl_entry *cursor = nullptr;
    while (acl_entry *e = getaclentry("total_users", &cursor)) {
        if (!e->arg[0]) continue;
        return total_users() >= atoi(e->arg[0]);
    }
    return false;
}

bool banned(const char *name) {
    acl_entry *cursor = nullptr;
    while (acl_entry *e = getaclentry("banned_users", &cursor)) {
        if (!e->arg[0]) break;
        for (int i = 0; i < ACL_MAX_ARGS && e->arg[i]; ++i)
            if (strcasecmp(e->arg[i], name) == 0) return true;
    }
    return false;
}

bool regular_file(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The group of slot 0 takes its stored spelling, and the passwd entry its
// gid (100 for a name the group file does not have). False when the passwd
// entry could not take it (its line sent with code 550).
bool set_primary_gid(user_rec &u) {
    int gid = no_group_gid;
    bool moved;
    {
        root_section root;
        bool editing = open_files() == 0;
        if (!editing) load_groups(); // without the lock the lookup still gives the right gid
        char name[sizeof u.groups[0]];
        kv_strncpy(name, u.groups[0], sizeof name);
        const gr_entry *e = nullptr;
        if (name[0]) {
            if (editing) {
                e = gr_locate(name);
            } else {
                for (const gr_entry *x : gr_entries())
                    if (strcasecmp(x->gr_name.c_str(), name) == 0) e = x;
            }
        }
        if (e) {
            gid = e->gr_gid;
            set_field(u.groups[0], e->gr_name);
        }
        moved = ch_usergrp(550, gid, u.name) == 0;
        if (editing) close_files();
    }
    load_groups();
    return moved;
}

// Slot 0 becomes the group; a template slot naming the same group goes.
void put_in_group(user_rec &u, const char *group) {
    set_field(u.groups[0], group);
    u.gadmin[0] = 0;
    for (int i = 1; i < MAX_GROUPS; ++i)
        if (field(u.groups[i]) == std::string_view(u.groups[0])) {
            memset(u.groups[i], 0, sizeof u.groups[i]);
            u.gadmin[i] = 0;
        }
    compact_groups(&u, false);
    change_flags(u.flags, "+3");
}

} // namespace

int adduser(int code, const char *group_arg, char *text) {
    continuation_hold lines; // lines told before a failed write take its code
    char *rest = text ? text : const_cast<char *>("");
    std::string name = [&] {
        char *w = next_word(&rest);
        return w ? std::string(w) : std::string();
    }();
    if (name.empty()) {
        stringreply(code, str::existing_user_needed, 0);
        return 1;
    }

    char group[24] = "";
    bool gadduser = group_arg && *group_arg;
    if (gadduser) {
        kv_strncpy(group, group_arg, sizeof group);
        if (!isgroup(group, 0, 0, 0)) {
            stringreply(code, str::no_such_group_admin, 0, group);
            return 1;
        }
    }
    bool gadmin = has_type(uf.flags, FLAG_GADMIN);
    if (gadmin && !gadduser && !first_gadmin_group(group)) {
        stringreply(code, str::not_allowed, 0);
        return 1;
    }
    if (gadmin && gadduser && !isgadmin(&uf, group)) {
        stringreply(code, str::not_admin_of_group, 0, group);
        return 1;
    }
    bool with_group = gadduser || gadmin;
    group_hold hold;
    if (with_group) {
        if (!hold.take(group)) {
            stringreply(code, str::groupfile_unusable, 0, group);
            return 1;
        }
        if (hold.rec().slots == 0) {
            hold.release(); // before the answer: the client may look at once
            stringreply(code, str::group_no_free_slots, 0, group);
            return 1;
        }
    }
    if (site_full()) {
        stringreply(code, str::site_users_full, 0);
        return 1;
    }
    kv_strncpy(newusername, name.c_str(), sizeof newusername);
    if (banned(name.c_str())) {
        show_help(code, "site.adduser.banned");
        stringreply(code, str::user_name_refused, 0);
        return 1;
    }
    if (isuser(name.c_str())) {
        stringreply(code, str::user_exists_named, 0, name.c_str());
        return 1;
    }
    if (!valid_new_username(name.c_str())) {
        stringreply(code, str::invalid_user_name, 0);
        return 1;
    }
    char *password = next_word(&rest);
    if (!password) {
        stringreply(code, str::no_password_admin, 0);
        return 1;
    }
    cut_new_password(code, password);
    if (!pass_rules_ok(password)) {
        rules_refusal(code);
        stringreply(code, str::user_not_added, 0);
        return 1;
    }
    std::vector<std::string> masks;
    while (masks.size() < max_new_masks) {
        char *m = next_word(&rest);
        if (!m) break;
        masks.emplace_back(m, strnlen(m, new_mask_width));
    }

    std::string tmpl = "default.user";
    if (with_group && regular_file(std::string(datapath) + "/users/default." + group))
        tmpl = std::string("default.") + group;
    defhomedir[0] = 0; // only the template's own HOMEDIR line counts
    if (load_userfile(tmpl.c_str())) {
        stringreply(code, str::template_unreadable, 0, tmpl.c_str());
        return 1;
    }
    user_copy fresh(ug);
    if (pw_adduser(code, name.c_str(), password)) {
        stringreply(code, str::passwd_add_failed, 0);
        return 1;
    }

    user_rec &u = fresh.rec;
    set_field(u.name, name);
    time_t now = time(nullptr);
    u.last_login = now + zonecorr;
    if (with_group) put_in_group(u, group);
    set_field(u.comment, strprintf("Added by %s", uf.name));
    u.time_added = now;
    set_field(u.added_by, field(uf.name));
    // The passwd gid and the group's slot go ahead of the account file and
    // are undone when a later step cannot be written; a user without an
    // account file could neither log in nor be added again, so the passwd
    // entry goes then too.
    if (!set_primary_gid(u)) {
        pw_deluser(name.c_str());
        stringreply(550, str::userfile_write_failed, 0, name.c_str());
        return 1;
    }
    slot_change spent;
    if (with_group && hold.rec().slots > 0) {
        slot_down(hold.rec().slots);
        if (hold.stage(spent)) {
            pw_deluser(name.c_str());
            stringreply(550, str::userfile_write_failed, 0, group);
            return 1;
        }
    }
    hold.release(); // before the answer: the client may look at once
    bool stored = create_userfile(&u) == 0;
    spent.settle(stored);
    if (!stored) {
        pw_deluser(name.c_str());
        stringreply(550, str::userfile_write_failed, 0, name.c_str());
        return 1;
    }
    if (!masks.empty()) {
        stringreply(code, str::masks_header, 1);
        for (const std::string &m : masks) {
            std::string arg = name + " " + m;
            if (addip(code, arg.data())) stringreply(code, str::userfile_write_failed, 1, name.c_str());
        }
        lreply(code, "%s", "");
    }
    if (with_group) {
        kv_log(2, "sysop.log", "'%s' added user '%s' to group '%s'.", uf.name, name.c_str(), group);
        stringreply(code, str::user_added_in_group, 0, name.c_str(), group);
    } else {
        kv_log(2, "sysop.log", "'%.23s' added user '%.23s'.", uf.name, name.c_str());
        stringreply(code, str::user_added, 0, name.c_str());
    }
    connection_adduser = 1;
    return 0;
}
