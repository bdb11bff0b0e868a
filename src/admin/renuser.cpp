// SITE RENUSER: a user who is not online gets a new name in the passwd file
// and a user account file of that name.
#include "admin/renuser.h"

#include "accounts/grp.h"
#include "accounts/membership.h"
#include "accounts/passwd.h"
#include "accounts/pwreader.h"
#include "accounts/userlock.h"
#include "admin/useradmin.h"
#include "process/globals.h"
#include "process/log.h"
#include "process/signals.h"
#include "process/strnames.h"
#include "process/util.h"
#include "session/online.h"
#include "wire/reply.h"

#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Renames the passwd entry under its lock; the reply number of a failure,
// or 0.
int rename_entry(const std::string &from, const std::string &to) {
    root_section root;
    int err = 0;
    const pw_entry *found = pw_edit_begin(from.c_str(), &err);
    if (!found) {
        static const int numbers[] = {0, str::passwd_lock_failed, str::passwd_open_failed, str::not_in_passwd};
        return numbers[err];
    }
    pw_entry e = *found;
    e.pw_name = to;
    int ok = pw_rename(from.c_str(), &e);
    if (ok) {
        endpwent();
        ok = pw_close();
    }
    pw_edit_abort();
    return ok ? 0 : 96;
}

} // namespace

void renuser(int code, char *text) {
    char *rest = text;
    std::string old = user_word(&rest);
    if (old.empty()) return stringreply(code, str::existing_user_needed, 0);
    if (!isuser(old.c_str())) return stringreply(code, str::text_user_missing, 0, old.c_str());
    if (howmanytimes(old.c_str()) > 0 || session_still_ending("rename", old.c_str()))
        return stringreply(code, str::renuser_user_online, 0, old.c_str());
    std::string neu = user_word(&rest);
    kv_strncpy(newusername, neu.c_str(), sizeof newusername);
    if (neu.empty()) return stringreply(code, str::renuser_no_new_name, 0);
    if (!valid_new_username(neu.c_str())) return stringreply(code, str::invalid_user_name, 0);
    // An orphaned passwd entry of that name would be taken over otherwise.
    if (isuser(neu.c_str()) || getpwnam(neu.c_str())) return stringreply(code, str::user_exists_named, 0, neu.c_str());

    if (lockload_userfile(old.c_str())) {
        unlock_userfile(old.c_str());
        return stringreply(code, str::no_such_user, 0, old.c_str());
    }
    // Asked again under the lock: a login of the old name that came in
    // since the first look names its slot before it takes this lock to
    // count itself in, so it is seen here, or it finds the file gone.
    if (howmanytimes(old.c_str()) > 0 || session_still_ending("rename", old.c_str())) {
        unlock_userfile(old.c_str());
        return stringreply(code, str::renuser_user_online, 0, old.c_str());
    }
    user_copy rec(ug);
    set_field(rec.rec.name, neu);
    if (int refusal = rename_entry(old, neu)) {
        unlock_userfile(old.c_str());
        return stringreply(code, refusal, 0, old.c_str());
    }

    std::string old_path = strprintf("%s/users/%s", datapath, old.c_str());
    std::string new_path = strprintf("%s/users/%s", datapath, neu.c_str());
    struct stat st {};
    bool have_mode = stat(old_path.c_str(), &st) == 0;
    if (gr_is_open()) gr_close(); // the group list is read again below
    int written = create_userfile(&rec.rec);
    load_groups();
    if (written != 0) {
        // The passwd file must keep naming the account file that exists.
        if (rename_entry(neu, old))
            error_log("Couldn't give the passwd entry of %s its old name %s back", neu.c_str(),
                   old.c_str());
        unlock_userfile(old.c_str());
        return stringreply(550, str::userfile_write_failed, 0, neu.c_str());
    }
    {
        root_section root;
        if (have_mode) {
            s_chown(new_path.c_str(), st.st_uid, st.st_gid);
            // An account file is never writable by group or others.
            chmod(new_path.c_str(), st.st_mode & 07755);
        }
        unlink(old_path.c_str());
    }
    unlock_userfile(old.c_str());
    kv_log(2, "sysop.log", "'%.23s' renamed user '%.23s' to '%.23s'.", uf.name, old.c_str(), neu.c_str());
    stringreply(code, str::user_renamed, 0, old.c_str(), neu.c_str());
}
