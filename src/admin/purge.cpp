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
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool online_now(const char *name) { return max_users > 0 && howmanytimes(name) > 0; }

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
        if (load_userfile(name.c_str()) || !has_type(ug.flags, FLAG_DELETED)) continue;
        if (online_now(name.c_str())) {
            stringreply(code, str::purge_user_online, 1, name.c_str());
            continue;
        }
        if (!may_purge()) continue;
        if (pw_deluser(name.c_str())) {
            stringreply(code, str::purge_passwd_failed, 1, name.c_str());
            continue;
        }
        remove_files(name.c_str());
        stringreply(code, str::user_purged, 1, name.c_str());
        ++count;
    }
    stringreply(code, str::users_purged_count, 0, count);
}

void purge_one(int code, const std::string &name) {
    if (!isuser(name.c_str())) return stringreply(code, str::no_such_user_admin, 0, name.c_str());
    if (online_now(name.c_str())) return stringreply(code, str::user_online_retry, 0, name.c_str());
    if (load_userfile(name.c_str())) return stringreply(code, str::userfile_unreadable, 0, name.c_str());
    if (!may_purge()) return stringreply(code, str::not_your_user, 0, name.c_str());
    if (!has_type(ug.flags, FLAG_DELETED)) return stringreply(code, str::user_not_deleted, 0, name.c_str());
    if (pw_deluser(name.c_str())) return stringreply(code, str::purge_passwd_failed, 0, name.c_str());
    remove_files(name.c_str());
    stringreply(code, str::user_purged, 0, name.c_str());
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
