// Shared pieces of the commands that create, delete, re-add, rename and
// purge users and edit their IP masks.
#pragma once
#include "accounts/grouprec.h"
#include "accounts/userrec.h"

#include <string>

// A name that can be a user account file of its own: not empty, no "/",
// ":", "\\", "'", "%", "#", blank or control character, not "." or "..",
// not a template ("default.*") and not a lock file name ("*.lock").
bool valid_new_username(const char *name);

// The first word of *text cut to a name's width (23 characters); "" when
// there is none.
std::string user_word(char **text);

// For refusals 2 to 6 of check_ip: the continuation line that explains it,
// and 1 (the mask is refused). Any other result gives 0.
int ip_warning(int code, int result);

// Whether a session of `name` ended from outside still settles its last
// transfer: the account must stay as it knew it, so `command` refuses
// (logged) until that session is gone.
bool session_still_ending(const char *command, const char *name);

// The final answer of a command whose account write (`result` of
// update_user) did not happen: the anonymous session's own record is
// named as such, any other as a write that failed.
void unwritten_reply(int code, const char *name, int result);

class slot_change;

// A group account file lock taken for a command: released when the holder
// goes unless it was handed on with the record written.
class group_hold {
public:
    group_hold() = default;
    ~group_hold() { release(); }
    group_hold(const group_hold &) = delete;
    group_hold &operator=(const group_hold &) = delete;
    // Takes the lock and loads the file into gf and into rec(); false when
    // either fails (nothing is held then).
    bool take(const char *group);
    // Adopts a lock taken elsewhere with gf loaded.
    void adopt();
    bool held() const { return held_; }
    group_rec &rec() { return rec_; }
    // Writes rec() ahead of the user file its change belongs to and hands
    // the lock to `slots`, which puts the file back as loaded when that
    // user file is not written. 0 written; 1 not (the lock released, the
    // file as it was).
    int stage(slot_change &slots);
    // A slot counter of rec() differs from the file as loaded.
    bool counters_moved() const;
    void release();

private:
    group_rec rec_{};
    group_rec loaded_{};
    bool held_ = false;
};

// A group account file whose slot counter (or other field) moved ahead of the
// write of another file the change belongs to. The group file is written at
// once and its lock kept, so that when the other file cannot be written the
// group file is put back as it was. Going away unsettled counts as a write
// that did not happen.
class slot_change {
public:
    slot_change() = default;
    ~slot_change() { settle(false); }
    slot_change(const slot_change &) = delete;
    slot_change &operator=(const slot_change &) = delete;
    // Writes `now` over the locked group file; `before` is what a failed
    // user file write puts back. 0 written (the lock stays); 1 not (the
    // lock released, the old file whole).
    int write(const group_rec &before, const group_rec &now);
    // After the other write: keeps the change when stored, else puts the
    // old record back; the lock goes either way.
    void settle(bool stored);

private:
    group_rec before_{};
    bool pending_ = false;
};

// Slot counter arithmetic: negative values never move, and a count never
// wraps into the negative (unlimited) range.
void slot_up(int16_t &counter);
void slot_down(int16_t &counter);

// The user has the weekly allotment in section 0 with a nonzero amount.
bool has_section0_allotment(const user_rec &u);

