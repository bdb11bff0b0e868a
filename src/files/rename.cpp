// RNFR and RNTO: renames and moves inside the home, under the rename and
// filemove rights and the site's name rules; a move to another file system
// is done by copying. Both ends name links themselves, never their targets.
#include "files/rename.h"

#include "accounts/membership.h"
#include "accounts/rights.h"
#include "db/dirlog.h"
#include "files/ack.h"
#include "files/cwd.h"
#include "files/filepath.h"
#include "files/pathfilter.h"
#include "process/config.h"
#include "process/globals.h"
#include "process/log.h"
#include "process/namerewrite.h"
#include "process/realpath.h"
#include "process/strnames.h"
#include "session/online.h"
#include "texts/display.h"
#include "transfer/filecopy.h"
#include "wire/reply.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool inside(const char *path) { return check_gpath(path) && check_home(path); }

} // namespace

char *renamefrom(const char *path) {
    char from[KV_PATH_MAX];
    locate_nofollow(path, from);
    struct stat st;
    if (!*from) errno = ENAMETOOLONG;
    if (!*from || lstat(from, &st) != 0) {
        perror_reply(550, path);
        return nullptr;
    }
    // The home itself is the session's root and never moves.
    if (!inside(from) || home_relative(from) == "/") {
        stringreply(550, str::path_permission_denied, 0, path);
        return nullptr;
    }
    // A file still being uploaded stays under its name until it is settled.
    char real[KV_PATH_MAX];
    if (S_ISREG(st.st_mode) && upload_running_at(kv_real_path(path, real, 1))) {
        errno = EBUSY;
        perror_reply(550, path);
        return nullptr;
    }
    bool own = st.st_uid == geteuid() && rights_check("renameown", from, 1);
    if (!own && !rights_check("rename", from, 1)) {
        stringreply(550, str::rename_denied, 0, path);
        return nullptr;
    }
    stringreply(350, str::rnfr_ready, 0);
    return strdup(path);
}

int renamecmd(const char *from_name, const char *to_name) {
    kv_assert(from_name || to_name);
    if (!from_name || !to_name) {
        stringreply(550, str::path_permission_denied, 0, from_name ? from_name : to_name);
        return 1;
    }
    char from[KV_PATH_MAX], to[KV_PATH_MAX];
    locate_nofollow(from_name, from);
    locate_nofollow(to_name, to);
    struct stat st;
    if (!*from || !*to) errno = ENAMETOOLONG;
    if (!*from || !*to || lstat(from, &st) != 0) {
        perror_reply(550, !*to ? to_name : from_name);
        return 1;
    }
    change_file_name(S_ISDIR(st.st_mode) ? "dir_names" : "file_names", to);
    if (!fn_check(to)) return 1;

    if (parent_of(from) != parent_of(to) && !rights_check("filemove", from, 1)) {
        reply(550, "Not allowed to move from %s to %s", from_name, to_name);
        return 1;
    }
    struct stat there;
    if (lstat(to, &there) == 0) {
        stringreply(550, str::rename_target_exists, 0, to_name);
        return 1;
    }
    if (!inside(to) || home_relative(to) == "/") {
        stringreply(550, str::path_permission_denied, 0, to_name);
        return 1;
    }
    if (rename(from, to) != 0) {
        if (errno != EXDEV) {
            perror_reply(550, "rename");
            return 1;
        }
        if (!kvrename(from, to)) return 1;
    }
    dirlog_edit(from, to, dirlog_status_kept);
    ack("RNTO");
    return 0;
}
