// SITE GROUP, SITE CHGRP and SITE CHGADMIN: joining and leaving groups,
// memberships set by administrators, and group administrator marks.
#include "admin/groupcmds.h"

#include "accounts/groupfile.h"
#include "accounts/grouplock.h"
#include "accounts/grouprec.h"
#include "accounts/grp.h"
#include "accounts/membership.h"
#include "accounts/passwd.h"
#include "accounts/rights.h"
#include "accounts/userlock.h"
#include "accounts/userrec.h"
#include "accounts/usertext.h"
#include "admin/pwaccount.h"
#include "admin/useradmin.h"
#include "db/online_shm.h"
#include "process/globals.h"
#include "process/log.h"
#include "process/popen.h"
#include "process/signals.h"
#include "process/strnames.h"
#include "process/util.h"
#include "session/login.h"
#include "session/online.h"
#include "wire/reply.h"

#include <cstring>
#include <string>
#include <strings.h>
#include <unistd.h>
#include <vector>

namespace {

// Items of a slot listing: four on the first line, five on each further one.
class item_lines {
public:
    explicit item_lines(int code) : code_(code) {}
    void add(const std::string &item) {
        line_ += item;
        if (++count_ == (first_ ? 4 : 5)) flush();
    }
    void flush() {
        if (count_ == 0) return;
        lreply(code_, "%s", line_.c_str());
        line_.clear();
        count_ = 0;
        first_ = false;
    }

private:
    int code_;
    std::string line_;
    int count_ = 0;
    bool first_ = true;
};


constexpr int no_group_gid = 100; // primary gid of a user in no group

// A word of the command cut to the width of a name (23 characters).
std::string name_word(const char *word) { return std::string(word, strnlen(word, 23)); }

// The gid the passwd file holds for a user whose slot 0 names `primary`:
// 100 for none, the group's gid, or -1 when the group has no line.
int primary_gid(const char *primary) {
    if (!*primary) return no_group_gid;
    if (!gr_is_open()) gr_open(0);
    for (const gr_entry *e : gr_entries())
        if (e->gr_name == primary) return e->gr_gid;
    return -1;
}

// The passwd gid follows slot 0 ahead of the user file write that stores
// the membership, and goes back when that write fails: passwd and user
// file always name the same primary group.
class gid_move {
public:
    // 0 moved (or nothing to move: gid -1); 1 not, its line sent.
    int apply(int gid, const std::string &user) {
        user_ = user;
        now_ = gid;
        return gid >= 0 && ch_usergrp(550, gid, user.c_str(), &was_);
    }
    void undo() {
        if (was_ >= 0 && was_ != now_) ch_usergrp(550, was_, user_.c_str());
    }

private:
    std::string user_;
    int now_ = -1;
    int was_ = -1;
};

// Flag type 1 follows the marks: present exactly when a group is administered.
void settle_gadmin_flag(user_rec *u) {
    int marked = 0;
    for (int i = 0; i < MAX_GROUPS; ++i) marked += u->groups[i][0] && u->gadmin[i] == 1;
    if (marked && !has_type(u->flags, FLAG_GADMIN)) change_flags(u->flags, "+2");
    if (!marked && has_type(u->flags, FLAG_GADMIN)) change_flags(u->flags, "-2");
}

int find_slot(const char (*slots)[16], const char *name, bool exact) {
    for (int i = 0; i < MAX_GROUPS; ++i) {
        if (!slots[i][0]) continue;
        std::string s(field(slots[i]));
        if (exact ? s == name : strcasecmp(s.c_str(), name) == 0) return i;
    }
    return -1;
}

int first_empty(const char (*slots)[16]) {
    for (int i = 0; i < MAX_GROUPS; ++i)
        if (!slots[i][0]) return i;
    return -1;
}

// The session's own gid follows its primary group: process, session and
// online-table slot.
void set_session_gid(int gid) {
    root_section root;
    if (setregid(static_cast<gid_t>(gid), static_cast<gid_t>(gid)) != 0) return;
    groupid = gid;
    if (online_rec *slot = my_slot()) slot->groupid = gid;
}

// The user word and the first group word of SITE CHGRP and SITE CHGADMIN.
// Without a group word the user's groups are listed, closed by `listed`.
// NULL when the command is answered already.
char *user_then_group(int code, char **rest, std::string &user, int listed) {
    char *word = next_word(rest);
    if (!word) {
        stringreply(code, str::user_name_needed, 0);
        return nullptr;
    }
    user = name_word(word);
    if (!isuser(user.c_str())) {
        stringreply(code, str::no_such_user_groups, 0, user.c_str());
        return nullptr;
    }
    word = next_word(rest);
    if (!word) {
        if (load_userfile(user.c_str()) == 0) list_user_groups(code, 1);
        stringreply(code, listed, 0, user.c_str());
    }
    return word;
}

enum class step { next, stop };

// What one group word of SITE CHGRP did to the target's record; told only
// once the record is written.
enum class member_change { none, added = str::user_added_to_group, removed = str::user_removed_from_group };

// The group account file of a group word, locked and in gf; false when it
// cannot be had (nothing held).
bool lock_group(const char *group) {
    if (lock_groupfile(group)) return false;
    if (load_groupfile(group) == 0) return true;
    unlock_groupfile(group);
    return false;
}

// The group account file with its counter moved is written ahead of the
// user file: a failure is answered here and ends the command.
step spend(slot_change &slots, const group_rec &before, const std::string &user, const char *group) {
    if (slots.write(before, gf) == 0) return step::next;
    unlock_userfile(user.c_str());
    stringreply(550, str::userfile_write_failed, 0, group);
    return step::stop;
}

// One group word of SITE CHGRP for a group of the group list. The target's
// record is in ug and locked; a moved slot counter is left in `slots`.
step chgrp_group(int code, const std::string &user, const char *group, slot_change &slots, member_change &done) {
    if (find_slot(ug.groups, group, false) < 0) {
        int slot = first_empty(ug.groups);
        if (slot < 0 || !lock_group(group)) {
            unlock_userfile(user.c_str());
            stringreply(code, str::group_join_no_slot, 0, user.c_str(), group);
            return step::stop;
        }
        if (gf.slots == 0) {
            unlock_groupfile(group);
            unlock_userfile(user.c_str());
            stringreply(code, str::group_no_free_slots, 0, group);
            return step::stop;
        }
        group_rec before = gf;
        slot_down(gf.slots);
        if (spend(slots, before, user, group) == step::stop) return step::stop;
        set_field(ug.groups[slot], group);
        ug.gadmin[slot] = 0;
        done = member_change::added;
        return step::next;
    }
    for (int i = 0; i < MAX_GROUPS; ++i) {
        if (!ug.groups[i][0] || field(ug.groups[i]) != std::string_view(group)) continue;
        if (!lock_group(group)) continue;
        group_rec before = gf;
        slot_up(gf.slots);
        if (spend(slots, before, user, group) == step::stop) return step::stop;
        memset(ug.groups[i], 0, sizeof ug.groups[i]);
        ug.gadmin[i] = 0;
        done = member_change::removed;
        break;
    }
    return step::next;
}

step chgrp_private(int code, const std::string &user, const char *group, member_change &done) {
    if (find_slot(ug.private_groups, group, false) >= 0) {
        int i = find_slot(ug.private_groups, group, true);
        if (i >= 0) {
            memset(ug.private_groups[i], 0, sizeof ug.private_groups[i]);
            done = member_change::removed;
        }
        return step::next;
    }
    int slot = first_empty(ug.private_groups);
    if (slot < 0) {
        unlock_userfile(user.c_str());
        stringreply(code, str::group_join_no_slot, 0, user.c_str(), group);
        return step::stop;
    }
    set_field(ug.private_groups[slot], group);
    done = member_change::added;
    return step::next;
}

} // namespace

void list_user_groups(int code, int mode) {
    std::string name(field(ug.name));
    if (mode == 1) stringreply(code, str::groups_of_header, 1, name.c_str());
    else stringreply(code, str::own_groups_header, 1);
    stringreply(code, str::groups_rule, 1);
    item_lines items(code);
    for (int i = 0; i < MAX_GROUPS && ug.groups[i][0]; ++i)
        items.add(strprintf(ug.gadmin[i] == 1 ? " @%-15.15s " : " %-15.15s ", ug.groups[i]));
    if (mode == 1) {
        items.flush();
        stringreply(code, str::private_groups_of_header, 1, name.c_str());
        stringreply(code, str::groups_rule, 1);
        items = item_lines(code);
    }
    for (int i = 0; i < MAX_GROUPS && ug.private_groups[i][0]; ++i)
        items.add(strprintf(" *%-15.15s ", ug.private_groups[i]));
    items.flush();
    lreply(code, "%s", "");
}


void list_groups(int code) {
    copy_user(&ug, &uf);
    list_user_groups(code, 0);
}

void setgroup(int code, char *text) {
    std::string me(field(uf.name));
    // The session's copy is no base for a write: other sessions may have
    // booked since it was read, and a write without the lock would undo it.
    if (lockload_userfile(me.c_str())) {
        unlock_userfile(me.c_str()); // held when only the load failed
        error_log("Err: SITE GROUP of %s refused: its account file could not be locked and loaded", me.c_str());
        stringreply(550, str::userfile_write_failed, 0, me.c_str());
        return;
    }
    char group[24];
    kv_strncpy(group, text ? text : "", sizeof group);
    trim(group);
    if (!isgroup(group, 0, 0, 0)) {
        unlock_userfile(me.c_str());
        stringreply(code, str::no_such_group, 0, group);
        return;
    }
    int slot = -1;
    for (int i = 0; i < MAX_GROUPS && ug.groups[i][0]; ++i)
        if (field(ug.groups[i]) == std::string_view(group)) slot = i;
    bool joined = !ug.groups[0][0];
    if (joined) {
        set_field(ug.groups[0], group);
        ug.gadmin[0] = 0;
    } else if (slot < 0) {
        unlock_userfile(me.c_str());
        stringreply(code, str::join_ask_admin, 0, ug.groups[0], group);
        return;
    } else {
        memset(ug.groups[slot], 0, sizeof ug.groups[slot]);
        ug.gadmin[slot] = 0;
    }
    compact_groups(&ug, false);
    int gid = primary_gid(ug.groups[0]);
    // The session follows only a membership that was stored.
    gid_move moved;
    if (moved.apply(gid, me)) {
        unlock_userfile(me.c_str());
        stringreply(550, str::userfile_write_failed, 0, me.c_str());
        return;
    }
    if (int written = update_user(&ug)) {
        moved.undo();
        unwritten_reply(code, me.c_str(), written);
        return;
    }
    if (joined) kv_log(2, "sysop.log", "'%.23s': has joined group %.15s.", me.c_str(), group);
    else kv_log(2, "sysop.log", "'%.23s': has been removed from group '%.15s'", me.c_str(), group);
    if (gid >= 0) set_session_gid(gid);
    load_environ();
    stringreply(code, joined ? str::group_joined : str::group_left, 0, group);
}

void sgroup(int code, char *text) {
    char *rest = text ? text : const_cast<char *>("");
    std::string user;
    char *word = user_then_group(code, &rest, user, str::user_groups_listed);
    if (!word) return;
    continuation_hold lines; // a later group word's failure closes the reply
    for (; word; word = next_word(&rest)) {
        char group[24];
        kv_strncpy(group, word, sizeof group);
        int kind = isgroup(group, 1, 1, 0);
        if (!kind) {
            stringreply(code, str::no_such_group, 1, group);
            continue;
        }
        if (lockload_userfile(user.c_str())) {
            unlock_userfile(user.c_str());
            stringreply(code, str::no_such_user, 0, user.c_str());
            return;
        }
        slot_change slots;
        member_change done = member_change::none;
        step s = kind == 1 ? chgrp_group(code, user, group, slots, done) : chgrp_private(code, user, group, done);
        if (s == step::stop) return;
        compact_groups(&ug, true);
        int gid = primary_gid(ug.groups[0]);
        settle_gadmin_flag(&ug);
        gid_move moved;
        bool moved_ok = moved.apply(gid, user) == 0;
        int written = moved_ok ? update_user(&ug) : user_write_failed;
        bool stored = written == user_written;
        if (!moved_ok) unlock_userfile(user.c_str());
        else if (!stored) moved.undo();
        slots.settle(stored);
        if (!stored) {
            unwritten_reply(code, user.c_str(), written);
            return;
        }
        if (done != member_change::none) {
            stringreply(code, static_cast<int>(done), 1, user.c_str(), group);
            kv_log(2, "sysop.log",
                   done == member_change::added ? "'%.23s': successfully added to '%.15s' by %.23s"
                                                : "'%.23s': successfully removed from '%.15s' by %.23s",
                   user.c_str(), group, uf.name);
        }
        if (user == field(uf.name)) load_environ();
    }
    stringreply(code, str::command_ok, 0);
}

void changegroupadmin(int code, char *text) {
    char *rest = text ? text : const_cast<char *>("");
    std::string user;
    char *word = user_then_group(code, &rest, user, str::gadmin_group_needed);
    if (!word) return;
    char group[24];
    kv_strncpy(group, word, sizeof group);
    if (!isgroup(group, 0, 0, 0)) {
        stringreply(code, str::no_such_group, 0, group);
        return;
    }
    // The edit holds the target's lock, so no other change is lost under it.
    if (lockload_userfile(user.c_str())) {
        unlock_userfile(user.c_str());
        stringreply(code, str::no_such_user, 0, user.c_str());
        return;
    }
    if (!isingroup(group)) {
        unlock_userfile(user.c_str());
        stringreply(code, str::user_not_in_group, 0, user.c_str(), group);
        return;
    }
    std::vector<bool> granted; // per toggled slot, told once written
    for (int i = 0; i < MAX_GROUPS; ++i) {
        if (!ug.groups[i][0] || field(ug.groups[i]) != std::string_view(group)) continue;
        ug.gadmin[i] = ug.gadmin[i] == 1 ? 0 : 1;
        granted.push_back(ug.gadmin[i] == 1);
    }
    settle_gadmin_flag(&ug);
    if (int written = update_user(&ug)) {
        unwritten_reply(code, user.c_str(), written);
        return;
    }
    for (bool now : granted) {
        stringreply(code, now ? str::gadmin_added : str::gadmin_removed, 1, user.c_str(), group);
        kv_log(2, "sysop.log",
               now ? "'%.23s' added gadmin rights to %.23s for group %.23s"
                   : "'%.23s' removed gadmin rights of %.23s for group %.23s",
               uf.name, user.c_str(), group);
    }
    stringreply(code, str::command_ok, 0);
}
