// SITE DELUSER and SITE READD: a user is marked deleted and gives its group
// slots back, or is made active again and takes them anew.
#include "admin/deluser.h"

#include "accounts/membership.h"
#include "accounts/rights.h"
#include "accounts/userlock.h"
#include "admin/useradmin.h"
#include "process/config.h"
#include "process/globals.h"
#include "process/log.h"
#include "process/signals.h"
#include "process/strnames.h"
#include "process/util.h"
#include "session/online.h"
#include "session/online_site.h"
#include "session/session.h"
#include "wire/reply.h"

#include <cstring>
#include <string>
#include <unistd.h>

namespace {

void invalid_access(int code) {
    reply(code, "!DInvalid Access. !GUsers primary group is not your gadmin group.!0");
}

// The user lock taken by lockload_userfile, released on every way out
// unless a write released it already.
struct user_hold {
    std::string name;
    bool held = true;
    explicit user_hold(std::string n) : name(std::move(n)) {}
    ~user_hold() { release(); }
    void release() {
        if (held) unlock_userfile(name.c_str());
        held = false;
    }
};

// The administrator test on the target's primary group. False when the
// session user may not act (answered); with the group's account file
// loaded, `hold` holds it.
bool primary_group_test(int code, user_rec &target, group_hold &hold) {
    int r = is_gadmin_of(&uf, &target, 2);
    if (r == 0) {
        invalid_access(code);
        return false;
    }
    if (r == 1) hold.adopt();
    return true;
}

// A file of the change could not be written; nothing of it is kept.
int unwritten(int code, const char *name, int result = user_write_failed) {
    unwritten_reply(code, name, result);
    return 1;
}

} // namespace

int deluser(int code, char *text) {
    char *rest = text;
    std::string name = user_word(&rest);
    if (name.empty()) {
        stringreply(code, str::existing_user_needed, 0);
        return 1;
    }
    if (!isuser(name.c_str())) {
        stringreply(code, str::text_user_missing, 0, name.c_str());
        return 1;
    }
    // A session it ended before settles its last transfer still.
    if (session_still_ending("delete", name.c_str())) {
        stringreply(code, str::user_online_retry, 0, name.c_str());
        return 1;
    }
    user_hold lock(name);
    if (lockload_userfile(name.c_str())) {
        stringreply(code, str::no_such_user, 0, name.c_str());
        return 1;
    }
    user_copy target(ug);
    user_rec &u = target.rec;
    if (has_type(u.flags, FLAG_DELETED)) {
        stringreply(code, str::user_deleted_already, 0, name.c_str());
        return 1;
    }
    bool self = name == field(uf.name);
    if (has_type(u.flags, FLAG_SITEOP) && !self && !(has_type(uf.flags, FLAG_SITEOP) && in_master_line(uf.name))) {
        stringreply(code, str::deluser_siteop_master_only, 0);
        return 1;
    }
    group_hold hold;
    if (!primary_group_test(code, u, hold)) return 1;

    // The slots given back are written first and taken again when the user
    // file cannot be: a user is deleted exactly when its slots are free.
    slot_change slots;
    if (hold.held()) {
        group_rec &g = hold.rec();
        if (u.sections[0].ratio == 0) slot_up(g.leech_slots);
        if (has_section0_allotment(u)) slot_up(g.allotment_slots);
        slot_up(g.slots);
        if (!hold.counters_moved()) hold.release();
        else if (hold.stage(slots)) return lock.release(), unwritten(code, g.name);
    }
    change_flags(u.flags, "+6");
    lock.held = false;
    int written = update_user(&u);
    bool stored = written == user_written;
    slots.settle(stored);
    if (!stored) return unwritten(code, name.c_str(), written);
    kv_log(2, "sysop.log", "'%.23s' deleted user '%.23s'.", uf.name, name.c_str());

    if (self) {
        stringreply(code, str::deleted_yourself, 0);
        dologout(logout_ok);
    }
    lreply(code, "!GUser (!H%.23s!G) deleted.!0", name.c_str());
    killuser(code, name.data());
    return 0;
}

void readd(int code, char *text) {
    std::string own(field(uf.name));
    if (load_userfile(own.c_str())) {
        stringreply(code, str::userfile_read_failed, 0, own.c_str());
        return;
    }
    char *rest = text;
    std::string name = user_word(&rest);
    if (name.empty()) {
        stringreply(code, str::existing_user_needed, 0);
        return;
    }
    if (name == own) {
        stringreply(code, str::readd_yourself, 0);
        return;
    }
    user_hold lock(name);
    if (lockload_userfile(name.c_str())) {
        stringreply(code, str::no_such_user, 0, name.c_str());
        return;
    }
    user_copy target(ug);
    user_rec &u = target.rec;
    // Only a master deletes a siteop; a group administrator must not bring
    // one back either.
    if (siteop_out_of_reach(&uf, &u)) {
        stringreply(code, str::change_siteops_by_siteop, 0);
        return;
    }
    group_hold hold;
    if (!primary_group_test(code, u, hold)) return;
    if (!has_type(u.flags, FLAG_DELETED)) {
        stringreply(code, str::user_not_deleted_named, 0, name.c_str());
        return;
    }
    bool leech = u.sections[0].ratio == 0;
    bool allotment = has_section0_allotment(u);
    // The slots are spent first and given back when the user file cannot be
    // written: slots are spent only for a user who came back.
    slot_change slots;
    if (hold.held()) {
        group_rec &g = hold.rec();
        if (g.slots == 0) return stringreply(code, str::group_no_free_slots, 0, g.name);
        if (leech && g.leech_slots == 0) return stringreply(code, str::group_no_leech_slots, 0, g.name);
        if (allotment && g.allotment_slots == 0) return stringreply(code, str::group_no_allotment_slots, 0, g.name);
        slot_down(g.slots);
        if (leech) slot_down(g.leech_slots);
        if (allotment) slot_down(g.allotment_slots);
        if (!hold.counters_moved()) hold.release();
        else if (hold.stage(slots)) return lock.release(), (void)unwritten(code, g.name);
    }
    change_flags(u.flags, "-6");
    lock.held = false;
    int written = update_user(&u);
    bool stored = written == user_written;
    slots.settle(stored);
    if (!stored) return (void)unwritten(code, name.c_str(), written);
    {
        root_section root;
        unlink(strprintf("%s/byefiles/%s.bye", datapath, name.c_str()).c_str());
        s_chown(strprintf("%s/users/%s", datapath, name.c_str()).c_str(), 0, 0);
    }
    kv_log(2, "sysop.log", "'%.23s' readded '%.23s'.", uf.name, name.c_str());
    stringreply(code, str::user_readded, 0, name.c_str());
}
