// SITE CHANGE: one field of one or more user account files.
#pragma once
#include "accounts/userlock.h"
#include "accounts/userrec.h"
#include "admin/change_report.h"
#include "admin/useradmin.h"
#include "process/strnames.h"
#include "wire/reply.h"

#include <cstdint>
#include <string>

// One change in progress: the target's record is in ug and locked.
struct uf_change {
    int code;
    int quiet;
    std::string user;  // the target as typed
    std::string value; // the field's value, trimmed
    // Reply and log lines that say the change was made, told once it is stored.
    change_report report;
    // A group administrator's spent or returned slot, put back when the
    // user file cannot be written.
    slot_change slots;
};

// Refuses with reply `number` (unless quiet) and releases the target: 1.
template <class... A> int uf_refuse(const uf_change &c, int number, const A &...a) {
    unlock_userfile(c.user.c_str());
    if (!c.quiet) stringreply(c.code, number, 0, a...);
    return 1;
}
// An account file (the target's, or the group's named) could not be
// written: releases the target, answers 550 unless quiet: 1.
inline int uf_unwritten(const uf_change &c, const char *file_of) {
    unlock_userfile(c.user.c_str());
    if (!c.quiet) stringreply(550, str::userfile_write_failed, 0, file_of);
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
