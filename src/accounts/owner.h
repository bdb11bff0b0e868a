// The one way a user's credits and counters change: the account file is
// locked, loaded, changed and written back in one step, so that no other
// session's change between the load and the write is lost.
#pragma once
#include "accounts/userrec.h"

#include <functional>
#include <set>
#include <string>
#include <vector>

enum class owner_result {
    written,     // the change is in the account file
    skipped,     // nothing to write: no account file (a file the site put
                 // there owes nothing), an anonymous account, or the change
                 // found nothing to do
    not_locked,  // the lock or the load failed: nothing changed
    not_written, // the write failed: nothing changed
};

// Who changes the account, which says how long the lock is waited for and
// whether an anonymous account is changed.
enum class owner_use {
    // Accounting of what a file earned or cost (transfers, DELE, moves,
    // nukes): what must not be lost waits as long as a live holder may
    // keep the lock; an anonymous account owes nothing and is skipped.
    accounting,
    // A command that changes credits by hand (SITE GIVE, TAKE, CHANGE):
    // a busy lock refuses the command after a command's wait, and the
    // account is changed whatever its flags.
    command,
};

// The lock of one account file, taken when constructed and held until
// update() or the end of the scope: what must happen while no other change
// of the owner's record can (the unlink of a file before its take-back, the
// rename of a tree before its repricing) happens while it is held.
class owner_account {
public:
    explicit owner_account(std::string name, owner_use use = owner_use::accounting);
    ~owner_account();
    owner_account(const owner_account&) = delete;
    owner_account& operator=(const owner_account&) = delete;
    owner_account(owner_account&& other) noexcept;
    owner_account& operator=(owner_account&&) = delete;

    // Gives the lock back without a change.
    void release();
    const std::string& name() const { return name_; }
    // An account file of that name exists, and its lock is held.
    bool known() const { return known_; }
    bool held() const { return locked_; }
    // The account file exists but its lock could not be had: what must
    // happen under it (an unlink, a rename, a truncation) is refused, never
    // done unpaid.
    bool busy() const { return known_ && !locked_; }
    // Loads the record (into ug), lets `change` change it (false: nothing
    // to write) and writes it; the lock is released either way. `durable`
    // false does not wait for the disk, for a change the next one repeats.
    // `then`, when given, runs after the write with its result (written or
    // not_written), still under the lock: what must follow the account
    // exactly (the record of what a file was paid) is written there, and
    // only for a change that was written.
    owner_result update(const std::function<bool(user_rec&)>& change, bool durable = true,
                        const std::function<void(owner_result)>& then = {});

private:
    std::string name_;
    owner_use use_;
    bool known_ = false;
    bool locked_ = false;
};

// The locks of several owners, taken in name order, so that two sessions
// locking some of the same owners never wait for each other in a circle.
// Empty, with every lock given back and `busy` naming the owner, when one
// of them cannot be had.
std::vector<owner_account> lock_owners(const std::set<std::string>& names, std::string* busy = nullptr);

// Lock, load, change and write in one call.
owner_result update_owner(const std::string& name, const std::function<bool(user_rec&)>& change,
                          bool durable = true, owner_use use = owner_use::accounting);

// Two accounts changed in one step (a credit transfer), as a command
// (owner_use::command): both locks are taken in name order, so two
// sessions changing the same pair never wait on each other; both records
// are loaded and `change` gets them in the order of the arguments (false:
// nothing to write). `first` is written before `second`, and when `second`
// cannot be written `first` is written back as it was. Every lock is given
// back before it returns; `failed` names the account whose lock or load
// failed (not_locked) or whose write failed (not_written). The same name
// twice is one update of one record, passed as both.
owner_result update_owners(const std::string& first, const std::string& second,
                           const std::function<bool(user_rec&, user_rec&)>& change, std::string* failed);

// The account a settlement of this session books to, the one that made the
// transfer: `name` while the site passwd still gives it `uid` (the session
// user's name and uid at login); else the account a rename gave that uid;
// else none (""): an account made anew under the name is another account,
// and never pays or is paid for what the old one did. A change is logged
// with `what` (the transfer).
std::string settling_account(const std::string& name, unsigned uid, const std::string& what);
// Whether the site passwd gives `name` the uid `uid` now (asked again under
// the account's lock, since a rename changes the passwd under it).
bool account_has_uid(const std::string& name, unsigned uid);
