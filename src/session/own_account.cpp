// The session user's own account file, and what becomes of a session whose
// account went while it was logged in.
#include "session/own_account.h"

#include "accounts/userlock.h"
#include "accounts/userrec.h"
#include "process/globals.h"
#include "process/log.h"
#include "process/strnames.h"
#include "process/util.h"
#include "session/session.h"
#include "wire/reply.h"

#include <string>

bool own_account_gone() {
    if (!logged_in) return false;
    std::string name(field(uf.name));
    return !name.empty() && !isuser(name.c_str());
}

void end_session_account_gone(const char *what) {
    std::string name(field(uf.name));
    error_log("Err: the account file of %s is gone (renamed or purged) while it was logged in: %s refused, its "
              "session ends",
              name.c_str(), what);
    stringreply(421, str::account_gone, 0, name.c_str());
    dologout(logout_ok);
}
