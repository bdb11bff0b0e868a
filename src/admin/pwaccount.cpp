// Account operations on the site passwd file: primary group, home directory
// and new entries.
#include "admin/pwaccount.h"

#include "accounts/passwd.h"
#include "accounts/password.h"
#include "accounts/pwreader.h"
#include "accounts/userrec.h"
#include "process/config.h"
#include "process/log.h"
#include "process/signals.h"
#include "process/strnames.h"
#include "process/util.h"
#include "wire/reply.h"

#include <cstring>
#include <ctime>
#include <set>

// pw_adduser raises this above the highest uid it reads from the file and stores the uid it hands
// out here.
int user_id = 100;
int user_gid = 100;

namespace {

// A home directory value that stays inside the tree it is meant for.
bool safe_homedir(std::string_view dir, std::string_view min) {
    if (dir.substr(0, min.size()) != min) return false;
    // The prefix must end at a directory boundary: /site must not admit /sitex.
    if (!min.empty() && min.back() != '/' && dir.size() > min.size() && dir[min.size()] != '/') return false;
    // ".." anywhere is refused, and so is ':', the field separator of passwd lines.
    if (dir.find("..") != std::string_view::npos || dir.find(':') != std::string_view::npos) return false;
    // Control characters and DEL are refused.
    for (char c : dir)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    return true;
}

// The uid for a new entry: above every uid in the file, or when that would
// leave 16 bits, the lowest free one from 100 on; 0 when none is left.
int next_uid(const std::set<unsigned> &used) {
    // user_id is used when it fits 16 bits and is free. If the highest uid is 65535, user_id
    // becomes 65536, and the scan from 100 takes the lowest gap instead.
    if (user_id >= 1 && user_id <= 65535 && !used.count(static_cast<unsigned>(user_id))) return user_id;
    for (unsigned uid = 100; uid <= 65535; ++uid)
        if (!used.count(uid)) return static_cast<int>(uid);
    return 0;
}

} // namespace

int ch_usergrp(int code, int gid, const char *user, int *was) {
    // A null user stops the process through my_assert_fail instead of returning.
    if (!user) my_assert_fail("user", __FILE__, __LINE__, __func__);
    root_section root;
    int err = 0;
    const pw_entry *found = pw_edit_begin(user, &err);
    if (!found) {
        // Only PW_EDIT_USER is reported as a missing user; any other failure is reported as a lock
        // failure.
        stringreply(code, err == PW_EDIT_USER ? str::passwd_user_not_found : str::passwd_lock_failed, 1);
        return 1;
    }
    // `was` is filled even when nothing gets rewritten.
    if (was) *was = found->pw_gid;
    // The gid is compared after it is cut to 16 bits, so gid 65637 matches an entry holding 101.
    if (found->pw_gid == static_cast<uint16_t>(gid)) {
        pw_edit_abort();
        return 0;
    }
    pw_entry e = *found;
    e.pw_gid = static_cast<uint16_t>(gid);
    if (!pw_edit_commit(&e)) {
        stringreply(code, str::passwd_not_updated, 1);
        return 1;
    }
    return 0;
}

int homedir(int code, int quiet, const char *user, const char *newdir, const std::function<bool()> &before_commit) {
    acl_entry *cursor = nullptr;
    acl_entry *min = getaclentry("min_homedir", &cursor);
    int refusal = 0;
    if (!newdir) newdir = "";
    // Without a min_homedir entry, everything is refused, even the query that only shows the
    // directory.
    if (!min || !min->arg[0]) refusal = str::no_min_homedir;
    else if (*newdir && !safe_homedir(newdir, min->arg[0])) refusal = str::homedir_not_allowed;
    if (refusal) {
        if (!quiet) stringreply(code, refusal, 0);
        return 0;
    }
    root_section root;
    int err = 0;
    const pw_entry *found = pw_edit_begin(user, &err);
    if (!found) {
        // err indexes the table: 1 lock, 2 open, 3 user not found.
        static const int numbers[] = {0, str::passwd_lock_failed, str::passwd_open_failed, str::passwd_user_not_found};
        if (!quiet) stringreply(code, numbers[err], 0);
        return 0;
    }
    if (!*newdir) {
        if (!quiet) stringreply(code, str::home_dir_of, 0, user, found->pw_dir.c_str());
        pw_edit_abort();
        return 0;
    }
    pw_entry e = *found;
    e.pw_dir = newdir;
    // When the caller's check refuses, the entry is abandoned unchanged, 0 is returned, and no
    // line is sent even when quiet is 0.
    if (before_commit && !before_commit()) {
        pw_edit_abort();
        return 0;
    }
    if (pw_edit_commit(&e)) return 1;
    if (!quiet) stringreply(code, str::passwd_not_updated, 0);
    return 0;
}

int pw_adduser(int code, const char *name, const char *password) {
    // Names over 23 characters, or a null name, are refused before the passwd lock is taken.
    if (!name || strlen(name) > 23) {
        stringreply(code, str::user_name_too_long, 1);
        return 1;
    }
    root_section root;
    if (!pw_lock()) {
        stringreply(code, str::passwd_lock_failed, 1);
        return 1;
    }
    if (!pw_open(2)) {
        stringreply(code, str::passwd_open_failed, 1);
        pw_unlock();
        return 1;
    }
    std::set<unsigned> used;
    pw_rewind();
    // One pass both refuses a duplicate name and collects the used uids.
    while (const pw_entry *e = pw_next()) {
        if (e->pw_name == name) {
            stringreply(code, str::user_exists, 1);
            pw_close();
            pw_unlock();
            return 1;
        }
        used.insert(e->pw_uid);
        if (e->pw_uid >= user_id) user_id = e->pw_uid + 1;
    }
    // Closes and unlocks on every later failure; a number of 0 means the line has already been
    // sent, or none is wanted.
    auto fail = [&](int number) {
        pw_close();
        pw_unlock();
        if (number) stringreply(code, number, 1);
        return 1;
    };
    int uid = next_uid(used);
    if (!uid) return fail(str::passwd_not_updated);
    user_id = uid;
    pw_entry e;
    e.pw_name = name;
    char hash[PW_HASH_LEN + 1];
    bool no_random = false;
    // A null password is hashed as the empty string. A failure to get random bytes is reported
    // with a 503 reply before the shared cleanup.
    if (!pw_encrypt(password ? password : "", hash, nullptr, &no_random)) {
        if (no_random) reply(503, "error getting rand bytes");
        return fail(0);
    }
    e.pw_passwd = hash;
    char date[11];
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    // The gecos field holds the creation date as mm-dd-yy.
    strftime(date, sizeof date, "%m-%d-%y", &tm);
    e.pw_gecos = date;
    // defhomedir is read up to 254 characters and then cleared, so it applies to this one new
    // entry only.
    e.pw_dir = defhomedir[0] ? std::string(defhomedir, strnlen(defhomedir, 254)) : "/";
    defhomedir[0] = 0;
    e.pw_shell = "/bin/false";
    e.pw_uid = static_cast<uint16_t>(user_id);
    e.pw_gid = static_cast<uint16_t>(user_gid);
    if (!pw_update(&e)) return fail(str::passwd_not_updated);
    if (endpwent() != 0) {
        lreply(code, "Failed endpwent().");
        return fail(0);
    }
    // Once pw_close has run, the file is not closed again, and only the lock is given back.
    if (!pw_close()) {
        lreply(code, "Failed pw_close().");
        pw_unlock();
        return 1;
    }
    pw_unlock();
    return 0;
}
