// The one way a user's credits and counters change: the account file is
// locked, loaded, changed and written back in one step, so that no other
// session's change between the load and the write is lost.
#pragma once
#include "accounts/userrec.h"

#include <functional>
#include <string>

enum class owner_result {
    written,     // the change is in the account file
    skipped,     // nothing to write: no account file (a file the site put
                 // there owes nothing), an anonymous account, or the change
                 // found nothing to do
    not_locked,  // the lock or the load failed: nothing changed
    not_written, // the write failed: nothing changed
};

// The lock of one account file, taken when constructed (waiting as long as
// a live holder may legitimately keep it) and held until update() or the
// end of the scope: what must happen while no other change of the owner's
// record can (the unlink of a file before its take-back, the rename of a
// tree before its repricing) happens while it is held.
class owner_account {
public:
    explicit owner_account(std::string name);
    ~owner_account();
    owner_account(const owner_account&) = delete;
    owner_account& operator=(const owner_account&) = delete;
    owner_account(owner_account&& other) noexcept;
    owner_account& operator=(owner_account&&) = delete;

    // Gives the lock back without a change.
    void release();
    const std::string& name() const { return name_; }
    // Loads the record (into ug), lets `change` change it (false: nothing
    // to write) and writes it; the lock is released either way. `durable`
    // false does not wait for the disk, for a change the next one repeats.
    owner_result update(const std::function<bool(user_rec&)>& change, bool durable = true);

private:
    std::string name_;
    bool known_ = false;
    bool locked_ = false;
};

// Lock, load, change and write in one call.
owner_result update_owner(const std::string& name, const std::function<bool(user_rec&)>& change,
                          bool durable = true);
