// Helpers shared by the user administration commands.
#include "admin/useradmin.h"

#include "accounts/groupfile.h"
#include "accounts/grouplock.h"
#include "accounts/grp.h"
#include "accounts/userlock.h"
#include "process/log.h"
#include "process/strnames.h"
#include "process/util.h"
#include "session/online.h"
#include "wire/reply.h"

#include <climits>
#include <cstring>
#include <strings.h>


bool valid_new_username(const char *name) {
    if (!name || !*name || !strcmp(name, ".") || !strcmp(name, "..")) return false;
    for (const char *p = name; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c <= ' ' || c == 0x7f || strchr("/:\\'%#", c)) return false;
    }
    size_t len = strlen(name);
    if (len >= 5 && strcasecmp(name + len - 5, ".lock") == 0) return false;
    return strncasecmp(name, "default.", 8) != 0;
}

// Gives at most 23 characters, or an empty string when text is null or holds no word.
std::string user_word(char **text) {
    char *word = text && *text ? next_word(text) : nullptr;
    return word ? std::string(word, strnlen(word, 23)) : std::string();
}

// Results 2 through 6 map to warnings[result - 2], so 4 gives mask_needs_literal_ident; any other
// result returns 0 without a reply.
int ip_warning(int code, int result) {
    // By the mask checker's result, 2 .. 6.
    static const int warnings[] = {str::mask_needs_ident, str::mask_needs_host, str::mask_needs_literal_ident,
                                   str::mask_no_host_names, str::mask_host_too_wide};
    if (result < 2 || result > 6) return 0;
    stringreply(code, warnings[result - 2], 1);
    return 1;
}

// Drops any earlier hold first. If the load fails, the lock just taken is released and false is
// returned.
bool group_hold::take(const char *group) {
    release();
    if (lock_groupfile(group)) return false;
    if (load_groupfile(group)) {
        unlock_groupfile(group);
        return false;
    }
    adopt();
    return true;
}

// rec_ is the copy a command changes; loaded_ keeps the file as it was read, for counters_moved
// and for a later put-back.
void group_hold::adopt() {
    rec_ = gf;
    loaded_ = gf;
    held_ = true;
}

// Hands the lock to slots and clears held_, so release will not unlock it again; if the write
// fails, slots.write has already unlocked.
int group_hold::stage(slot_change &slots) {
    if (!held_) return 1;
    held_ = false;
    return slots.write(loaded_, rec_);
}

bool group_hold::counters_moved() const {
    return rec_.slots != loaded_.slots || rec_.leech_slots != loaded_.leech_slots ||
           rec_.allotment_slots != loaded_.allotment_slots;
}

void group_hold::release() {
    if (!held_) return;
    held_ = false;
    unlock_groupfile(rec_.name);
}

// settle(false) first puts back any earlier pending change. After a successful write, the lock is
// kept until settle.
int slot_change::write(const group_rec &before, const group_rec &now) {
    settle(false);
    if (write_groupfile(now)) {
        unlock_groupfile(before.name);
        return 1;
    }
    before_ = before;
    pending_ = true;
    return 0;
}

// When the user file was not stored, the earlier group file is written back; a failed put-back is
// only logged, and the lock goes either way.
void slot_change::settle(bool stored) {
    if (!pending_) return;
    pending_ = false;
    if (!stored && write_groupfile(before_))
        error_log("Couldn't put back the account file of group %s", before_.name);
    unlock_groupfile(before_.name);
}

// Leaves negative counters untouched and stops at INT16_MAX.
void slot_up(int16_t &counter) {
    if (counter >= 0 && counter < INT16_MAX) ++counter;
}

// Never lowers a counter below 0.
void slot_down(int16_t &counter) {
    if (counter > 0) --counter;
}

bool has_section0_allotment(const user_rec &u) { return u.allotment_section == 0 && u.weekly_allotment != 0; }

// True while any of the user's sessions are still ending, and logs the refusal to sysop.log.
bool session_still_ending(const char *command, const char *name) {
    int ending = ending_sessions_of(name);
    if (ending == 0) return false;
    kv_log(2, "sysop.log", "'%.23s' could not %s '%.23s': %d of its sessions %s still ending.", uf.name, command, name,
           ending, ending > 1 ? "are" : "is");
    return true;
}

// A kept anonymous record gets its own reply with the caller's code; any other failure gets 550.
void unwritten_reply(int code, const char *name, int result) {
    if (result == user_kept_anonymous) return stringreply(code, str::anonymous_own_record, 0);
    stringreply(550, str::userfile_write_failed, 0, name);
}
