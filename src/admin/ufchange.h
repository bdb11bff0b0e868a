// SITE CHANGE: one field of one or more user account files.
#pragma once
#include "accounts/userrec.h"
#include "control/reply.h"

#include <cstdint>
#include <string>
#include "accounts/userlock.h"

// One change in progress: the target's record is in ug and locked.
struct uf_change {
    int code;
    int quiet;
    std::string user;  // the target as typed
    std::string value; // the field's value, trimmed
};

// Refuses with reply `number` (unless quiet) and releases the target: 1.
template <class... A> int uf_refuse(const uf_change &c, int number, const A &...a) {
    unlock_userfile(c.user.c_str());
    if (!c.quiet) stringreply(c.code, number, 0, a...);
    return 1;
}
// Releases the target after a refusal already answered (or quiet): 1.
inline int uf_refuse_silent(const uf_change &c) {
    unlock_userfile(c.user.c_str());
    return 1;
}

// The field list of SITE CHANGE, closed by reply 7.
void ufchange_help(int code);

int ufchange(int code, char *text, int quiet);
