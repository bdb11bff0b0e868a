// SITE PURGE: deleted users removed for good (passwd entry, account file,
// farewell text and unread messages).
#include "admin/purge.h"

#include "accounts/membership.h"
#include "accounts/passwd.h"
#include "accounts/pwreader.h"
#include "accounts/rights.h"
#include "accounts/userlock.h"
#include "admin/useradmin.h"
#include "db/online_shm.h"
#include "process/globals.h"
#include "process/log.h"
#include "process/signals.h"
#include "process/strnames.h"
#include "process/util.h"
#include "session/online.h"
#include "wire/reply.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <string>
#include <utility>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool online_now(const char *name) {
    return max_users > 0 && (howmanytimes(name) > 0 || session_still_ending("purge", name));
}

// The session user may purge the user last loaded into ug.
bool may_purge() { return is_gadmin_of(&uf, &ug, 0) != 0; }

// Nothing is removed before the passwd entry is gone.
void remove_files(const char *name) {
    unlink(strprintf("%s/users/%s", datapath, name).c_str());
    kv_log(2, "sysop.log", "'%.23s' purged '%.23s'", uf.name, name);
    unlink(strprintf("%s/byefiles/%s.bye", datapath, name).c_str());
    unlink(strprintf("%s/msgs/%s", datapath, name).c_str());
}

bool skipped_name(const char *name) {
    size_t len = strlen(name);
    if (len > 5 && strcasecmp(name + len - 5, ".lock") == 0) return true;
    return strncasecmp(name, "default.", 8) == 0; // templates are no users
}

enum class purged { done, skipped, busy, online, unreadable, not_yours, not_deleted, passwd_failed };

// The tests and the removal, under the user's account lock. The two forms
// test in their own order: the all-form passes over whatever is not a
// deleted user before it says anything.
purged purge_locked(const char *name, bool all) {
    bool loaded = load_userfile(name) == 0;
    bool deleted = loaded && has_type(ug.flags, FLAG_DELETED);
    if (all && !deleted) return purged::skipped;
    if (online_now(name)) return purged::online;
    if (!loaded) return purged::unreadable;
    if (!may_purge()) return all ? purged::skipped : purged::not_yours;
    if (!deleted) return purged::not_deleted;
    if (pw_deluser(name)) return purged::passwd_failed;
    remove_files(name);
    return purged::done;
}

// One user purged or not. The account file goes under its lock, so a
// session of the user that books its time or its transfers has either done
// so before, or finds the file gone and writes nothing back. Answered by
// the caller once the lock is given back.
purged purge_user(const char *name, bool all) {
    if (lock_userfile(name)) return isuser(name) ? purged::busy : all ? purged::skipped : purged::unreadable;
    purged r = purge_locked(name, all);
    unlock_userfile(name);
    return r;
}

void purge_all(int code) {
    std::string dir = std::string(datapath) + "/users";
    std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(dir.c_str()), closedir);
    if (!d) return stringreply(code, str::dir_open_failed, 0, dir.c_str());
    int count = 0;
    while (struct dirent *de = readdir(d.get())) {
        std::string name = de->d_name;
        struct stat st;
        if (stat((dir + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (skipped_name(name.c_str())) continue;
        // Only deleted users are locked and looked at again.
        if (load_userfile(name.c_str()) || !has_type(ug.flags, FLAG_DELETED)) continue;
        switch (purge_user(name.c_str(), true)) {
        case purged::done:
            stringreply(code, str::user_purged, 1, name.c_str());
            ++count;
            break;
        case purged::online: stringreply(code, str::purge_user_online, 1, name.c_str()); break;
        case purged::passwd_failed: stringreply(code, str::purge_passwd_failed, 1, name.c_str()); break;
        case purged::busy: stringreply(code, str::purge_account_busy, 1, name.c_str()); break;
        default: break;
        }
    }
    stringreply(code, str::users_purged_count, 0, count);
}

void purge_one(int code, const std::string &name) {
    if (!isuser(name.c_str())) return stringreply(code, str::no_such_user_admin, 0, name.c_str());
    static const std::pair<purged, int> answers[] = {
        {purged::done, str::user_purged},           {purged::busy, str::purge_account_busy},
        {purged::online, str::user_online_retry},   {purged::unreadable, str::userfile_unreadable},
        {purged::not_yours, str::not_your_user},    {purged::not_deleted, str::user_not_deleted},
        {purged::passwd_failed, str::purge_passwd_failed},
    };
    purged r = purge_user(name.c_str(), false);
    for (const auto &[outcome, number] : answers)
        if (outcome == r) return stringreply(code, number, 0, name.c_str());
}

} // namespace

int pw_deluser(const char *name) {
    root_section root;
    const char *cause = nullptr;
    if (!name || !getpwnam(name)) {
        cause = "can't find user";
    } else if (!pw_lock()) {
        cause = "can't lock passwd";
    } else if (!pw_open(2)) {
        pw_unlock();
        cause = "can't open passwd";
    } else if (!pw_remove(name)) {
        pw_close();
        pw_unlock();
        cause = "remove failed";
    } else {
        endpwent();
        // A file that was not rewritten still holds the entry.
        int written = pw_close();
        pw_unlock();
        if (!written) cause = "remove failed";
    }
    endpwent();
    if (!cause) return 0;
    error_log("Could not delete %s from passwd: %s", name ? name : "", cause);
    return 1;
}

void purge_users(int code, char *text) {
    root_section root;
    char *rest = text;
    char *word = rest ? next_word(&rest) : nullptr;
    if (word && !strcmp(word, "*")) return purge_all(code);
    purge_one(code, word ? std::string(word) : std::string());
}
