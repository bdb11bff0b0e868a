// RMD and DELE. Both look at the object itself first (a link is removed as
// a link), test the delete rights and the pre-deletion hook, and keep the
// directory log in step. A deleted file gives back what its upload earned.
#include "files/delete.h"

#include "accounts/membership.h"
#include "accounts/rights.h"
#include "accounts/userrec.h"
#include "db/dirlog.h"
#include "db/dupefile.h"
#include "files/ack.h"
#include "files/checkhook.h"
#include "files/cwd.h"
#include "files/filepath.h"
#include "process/globals.h"
#include "process/log.h"
#include "process/realpath.h"
#include "process/strnames.h"
#include "process/util.h"
#include "session/upload_claim.h"
#include "texts/display.h"
#include "transfer/delecredits.h"
#include "wire/reply.h"

#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct target {
    std::string path;  // canonical; a link names the link
    struct stat st;
    int mode;          // rights mode: 2 directory, 1 file
};

// The shared first steps. 0 with t filled; 1 after the refusal.
int prepare(const char *client, bool rmd, target *t) {
    char where[KV_PATH_MAX];
    locate_nofollow(client, where);
    if (!*where) errno = ENAMETOOLONG;
    if (!*where || lstat(where, &t->st) != 0) {
        perror_reply(550, client);
        return 1;
    }
    bool link = S_ISLNK(t->st.st_mode);
    if (!link) kv_real_path(client, where, 1);
    t->path = where;
    t->mode = rmd || (S_ISDIR(t->st.st_mode) && !link) ? 2 : 1;

    // Removal is confined like every other file operation, and the home
    // itself is the session's root, never a target.
    if (!check_gpath(where) || !check_home(where) || home_relative(where) == "/") {
        stringreply(550, str::path_permission_denied, 0, client);
        return 1;
    }
    bool own = t->st.st_uid == geteuid() && rights_check("deleteown", where, t->mode);
    if (!own && !rights_check("delete", where, t->mode)) {
        stringreply(550, str::delete_denied, 0);
        return 1;
    }
    int hook = run_check_hook("pre_del_check", t->path);
    if (hook == -2) return 1;
    if (hook == 2) {
        reply(550, "Denied by delscript.");
        return 1;
    }
    if (hook) {
        reply(550, "Delscript could not be executed!.");
        return 1;
    }
    return 0;
}

// After a directory is gone: the DELDIR line and the directory log.
void log_deldir(const std::string& path) {
    int logged = rights_check("dirlog", path.c_str(), 2);
    if (logging == 2 || (logging == 1 && logged))
        kv_log(1, "korvex.log", "DELDIR: \"%s\" \"%.23s\" \"%s\" \"%s\"", log_field(path).c_str(), uf.name,
               uf.groups[0], log_field(field(uf.tagline)).c_str());
    if (logged) dirlog_edit(path.c_str(), nullptr, dirlog_deleted);
}

} // namespace

int removedir(const char *path) {
    target t;
    if (prepare(path, true, &t)) return 1;
    if (!dirlog_lock_ready(t.path) || rmdir(t.path.c_str()) != 0) {
        perror_reply(errno == EBUSY ? 450 : 550, path);
        return 1;
    }
    log_deldir(t.path);
    ack("RMD");
    return 0;
}

int delcmd(const char *path) {
    target t;
    if (prepare(path, false, &t)) return 1;
    if (S_ISDIR(t.st.st_mode)) {
        if (!dirlog_lock_ready(t.path) || rmdir(t.path.c_str()) != 0) {
            perror_reply(550, path);
            return 1;
        }
        log_deldir(t.path);
        stringreply(250, str::command_ok_named, 0, "DELE");
        return 0;
    }
    // A file that is still being uploaded has earned nothing yet to take
    // back, and its upload would be paid for a file that is gone.
    if (unlink_unless_uploading(t.path.c_str(), &t.st) == 0) errno = 0;
    if (errno) {
        perror_reply(550, path);
        return 1;
    }
    int replied = 0;
    // Only regular files were uploads; a link earned nothing.
    if (S_ISREG(t.st.st_mode)) {
        dirlog_update(parent_of(t.path).c_str(), static_cast<uint64_t>(t.st.st_size), 1);
        replied = take_back_upload(t.path, t.st);
    }
    if (!replied) stringreply(250, str::command_ok_named, 0, "DELE");
    std::string name = last_component(t.path);
    undupe(name.data(), false, nullptr);
    return 0;
}
