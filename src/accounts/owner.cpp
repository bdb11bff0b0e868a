// The one way a user's credits and counters change: the account file is
// locked, loaded, changed and written back in one step.
#include "accounts/owner.h"

#include "accounts/rights.h"
#include "accounts/userlock.h"

#include <utility>

owner_account::owner_account(std::string name) : name_(std::move(name)) {
    known_ = isuser(name_.c_str()) != 0;
    locked_ = known_ && lock_userfile_patiently(name_.c_str()) == 0;
}

owner_account::owner_account(owner_account&& other) noexcept
    : name_(std::move(other.name_)), known_(other.known_), locked_(other.locked_) {
    other.locked_ = false;
}

owner_account::~owner_account() { release(); }

void owner_account::release() {
    if (locked_) unlock_userfile(name_.c_str());
    locked_ = false;
}

owner_result owner_account::update(const std::function<bool(user_rec&)>& change, bool durable) {
    if (!known_) return owner_result::skipped;
    if (!locked_) return owner_result::not_locked;
    locked_ = false;
    if (load_userfile(name_.c_str()) != 0) {
        unlock_userfile(name_.c_str());
        return owner_result::not_locked;
    }
    if (has_type(ug.flags, FLAG_ANONYMOUS) || !change(ug)) {
        unlock_userfile(name_.c_str());
        return owner_result::skipped;
    }
    if (update_user(&ug, durable) != 0) {
        unlock_userfile(name_.c_str());
        return owner_result::not_written;
    }
    return owner_result::written;
}

owner_result update_owner(const std::string& name, const std::function<bool(user_rec&)>& change, bool durable) {
    return owner_account(name).update(change, durable);
}
