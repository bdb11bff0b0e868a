// The one way a user's credits and counters change: the account file is
// locked, loaded, changed and written back in one step.
#include "accounts/owner.h"

#include "accounts/passwd.h"
#include "accounts/pwreader.h"
#include "accounts/rights.h"
#include "accounts/userlock.h"
#include "process/log.h"

#include <utility>

// The lock is tried only when the account file exists. A command takes lock_userfile and
// accounting takes lock_userfile_patiently. An unknown name ends up neither known nor held, so
// busy() is false for it and update() returns skipped.
owner_account::owner_account(std::string name, owner_use use) : name_(std::move(name)), use_(use) {
    known_ = isuser(name_.c_str()) != 0;
    if (known_)
        locked_ = (use_ == owner_use::command ? lock_userfile(name_.c_str())
                                              : lock_userfile_patiently(name_.c_str())) == 0;
}

owner_account::owner_account(owner_account&& other) noexcept
    : name_(std::move(other.name_)), use_(other.use_), known_(other.known_), locked_(other.locked_) {
    // The moved-from object gives up its claim so that only the new one's destructor unlocks.
    // Without this, moving entries within a vector would unlock accounts that are still held.
    other.locked_ = false;
}

owner_account::~owner_account() { release(); }

// Clearing locked_ makes a second call, and the destructor after an explicit release, do nothing.
void owner_account::release() {
    if (locked_) unlock_userfile(name_.c_str());
    locked_ = false;
}

owner_result owner_account::update(const std::function<bool(user_rec&)>& change, bool durable,
                                   const std::function<void(owner_result)>& then) {
    if (!known_) return owner_result::skipped;
    if (!locked_) return owner_result::not_locked;
    // From here on, each path of this method deals with the lock itself, so the destructor's
    // release() must not unlock the file again.
    locked_ = false;
    if (load_userfile(name_.c_str()) != 0) {
        unlock_userfile(name_.c_str());
        return owner_result::not_locked;
    }
    // For accounting on an anonymous account, `change` is never called: nothing is asked and
    // nothing is written.
    bool skip_anonymous = use_ == owner_use::accounting && has_type(ug.flags, FLAG_ANONYMOUS);
    if (skip_anonymous || !change(ug)) {
        unlock_userfile(name_.c_str());
        return owner_result::skipped;
    }
    // With `then`, the record goes through write_userfile, and `then` sees the result before the
    // unlock. Without `then`, update_user writes the record and is given `durable`.
    if (then) {
        owner_result r = write_userfile(&ug) == 0 ? owner_result::written : owner_result::not_written;
        then(r);
        unlock_userfile(name_.c_str());
        return r;
    }
    int written = update_user(&ug, durable);
    // An anonymous account owes nothing to accounting; a command that was
    // to change it did not.
    if (written == user_kept_anonymous && use_ == owner_use::accounting) return owner_result::skipped;
    return written == user_written ? owner_result::written : owner_result::not_written;
}

// A std::set yields names in sorted order, which is the lock order. An unknown name is not busy
// and stays in the list unheld. At the first busy owner, clear() destroys the accounts already
// held, which gives their locks back.
std::vector<owner_account> lock_owners(const std::set<std::string>& names, std::string* busy) {
    std::vector<owner_account> held;
    held.reserve(names.size());
    for (const std::string& name : names) {
        held.emplace_back(name);
        if (held.back().busy()) {
            if (busy) *busy = name;
            held.clear();
            break;
        }
    }
    return held;
}

owner_result update_owner(const std::string& name, const std::function<bool(user_rec&)>& change, bool durable,
                          owner_use use) {
    return owner_account(name, use).update(change, durable);
}

owner_result update_owners(const std::string& first, const std::string& second,
                           const std::function<bool(user_rec&, user_rec&)>& change, std::string* failed) {
    auto fail = [&](owner_result r, const std::string& name) {
        if (failed) *failed = name;
        return r;
    };
    // One account on both sides: one update, which sees it twice.
    if (first == second) {
        owner_account one(first, owner_use::command);
        // No account file: nothing to change, which must not pass as done.
        if (!one.known()) return fail(owner_result::not_locked, first);
        owner_result r = one.update([&](user_rec& u) { return change(u, u); });
        // A skipped result leaves `failed` untouched.
        return r == owner_result::not_locked || r == owner_result::not_written ? fail(r, first) : r;
    }
    // For example, ("bob", "alice") locks alice before bob, just as ("alice", "bob") does.
    bool in_order = first < second;
    owner_account low(in_order ? first : second, owner_use::command);
    // An account with no file is not held either, so it is refused here as not_locked.
    if (!low.held()) return fail(owner_result::not_locked, low.name());
    owner_account high(in_order ? second : first, owner_use::command);
    if (!high.held()) return fail(owner_result::not_locked, high.name());
    // Each load overwrites ug, so every record is copied out before the next load. `before` keeps
    // first as loaded, for the restore below.
    user_copy a, b, before;
    if (load_userfile(first.c_str()) != 0) return fail(owner_result::not_locked, first);
    copy_user(&a.rec, &ug);
    copy_user(&before.rec, &ug);
    if (load_userfile(second.c_str()) != 0) return fail(owner_result::not_locked, second);
    copy_user(&b.rec, &ug);
    // Every return from here releases both locks through the destructors of high and low.
    if (!change(a.rec, b.rec)) return owner_result::skipped;
    if (write_userfile(&a.rec) != 0) return fail(owner_result::not_written, first);
    if (write_userfile(&b.rec) == 0) return owner_result::written;
    // Still under both locks: the first record goes back to what it was,
    // so the change is made whole or not at all.
    if (write_userfile(&before.rec) != 0)
        error_log("Err: the account file of %s keeps its part of a change whose other part, in %s's, could not "
                  "be written",
                  first.c_str(), second.c_str());
    return fail(owner_result::not_written, second);
}

bool account_has_uid(const std::string& name, unsigned uid) {
    endpwent(); // the file may have been replaced since it was last read
    const pw_entry *e = getpwnam(name.c_str());
    bool same = e && e->pw_uid == static_cast<uint16_t>(uid);
    endpwent();
    return same;
}

// For example, "ann" with uid 1005 gives "ann" while the passwd still maps ann to 1005. If 1005
// now belongs to "anna", who has an account file, the result is "anna". Otherwise it is "".
std::string settling_account(const std::string& name, unsigned uid, const std::string& what) {
    if (account_has_uid(name, uid)) return name;
    endpwent();
    const pw_entry *e = getpwuid(uid);
    std::string renamed = e && isuser(e->pw_name.c_str()) ? e->pw_name : std::string();
    endpwent();
    if (!renamed.empty())
        error_log("the account %s that made %s is %s now: booked to %s", name.c_str(), what.c_str(),
                  renamed.c_str(), renamed.c_str());
    else
        error_log("the account %s (uid %u) that made %s is gone: booked to nobody, whoever holds the name now",
                  name.c_str(), uid, what.c_str());
    return renamed;
}
