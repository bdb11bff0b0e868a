// Walks over the user account files of the users directory, the way every
// listing and statistic of the site reads its users.
#pragma once
#include "accounts/userrec.h"

#include <functional>
#include <string>
#include <sys/stat.h>

// Files owned by this uid and gid are kept beside the accounts but are not
// users; most listings pass over them.
constexpr unsigned not_a_user_owner = 99;

// "<datapath>/users".
std::string users_dir();

// Every regular file of the users directory, in directory order, that is no
// template ("default.*"), no lock file ("*.lock"), has a name the record can
// hold, is accepted by `wanted` (its status) and loads: loaded into ug, then
// `fn`, which returns false to end the walk. False when the directory cannot
// be opened.
bool for_each_user(const std::function<bool(const struct stat &)> &wanted, const std::function<bool()> &fn);

// The owner tests of the listings: files owned by uid and gid 99 together,
// or by either of them.
inline bool owner_not_both_99(const struct stat &st) {
    return !(st.st_uid == not_a_user_owner && st.st_gid == not_a_user_owner);
}
inline bool owner_neither_99(const struct stat &st) {
    return st.st_uid != not_a_user_owner && st.st_gid != not_a_user_owner;
}

// For its scope the session record uf holds another user's record, because
// the cookies and the rights tests read uf; the session's own comes back
// after, whatever the scope did to uf meanwhile.
class session_user_as {
public:
    explicit session_user_as(const user_rec &other);
    ~session_user_as();
    session_user_as(const session_user_as &) = delete;
    session_user_as &operator=(const session_user_as &) = delete;

private:
    user_rec saved_;
    bool swapped_;
};
