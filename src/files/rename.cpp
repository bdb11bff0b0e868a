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
#include "session/upload_claim.h"
#include "texts/display.h"
#include "transfer/delecredits.h"
#include "transfer/filecopy.h"
#include "wire/reply.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

bool inside(const char *path) { return check_gpath(path) && check_home(path); }

// Whether a running upload below directory `from` would go with it: a move
// by copying leaves running uploads at the source by itself.
bool takes_uploads_along(const struct stat& st, const char *to) {
    if (!S_ISDIR(st.st_mode)) return false;
    struct stat parent;
    return stat(parent_of(to).c_str(), &parent) != 0 || parent.st_dev == st.st_dev;
}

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
    // The home itself is the session's root and never moves; nor does a
    // directory holding a private path the user may not see, which would
    // come out from under its privpath line under the new name.
    if (!inside(from) || home_relative(from) == "/" || gpath_rules().hides_below(from)) {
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
    // The owners of what moves wait for the move: no DELE, move or upload
    // settlement of these files comes between the rename and the repricing,
    // so each file is priced once, from where it was to where it is.
    move_locks locks;
    if (!locks.take(from)) {
        // An owner whose lock stays busy could not be repriced.
        errno = EAGAIN;
        perror_reply(450, from_name);
        return 1;
    }
    // RNFR refused a running upload, but one may have begun since, or run
    // below a directory: a rename would take its file from under it, to
    // stay incomplete and unpaid. A move by copying leaves such files at
    // the source by itself.
    char real[KV_PATH_MAX];
    const char *busy = S_ISREG(st.st_mode) ? kv_real_path(from_name, real, 1) : nullptr;
    std::vector<moved_upload> moved;
    if (rename_unless_uploading(from, to, busy, takes_uploads_along(st, to)) != 0) {
        if (errno == EBUSY) {
            perror_reply(550, from_name);
            return 1;
        }
        // Something arrived under the new name since it was looked at: a
        // rename never takes its place.
        if (errno == EEXIST) {
            stringreply(550, str::rename_target_exists, 0, to_name);
            return 1;
        }
        if (errno != EXDEV) {
            perror_reply(550, "rename");
            return 1;
        }
        // A move by copying may take long: the owners' uploads, downloads
        // and logins must not wait for it. It reports exactly the files it
        // moved (part of the tree may stay behind, a file deleted or moved
        // meanwhile takes its copy with it), and those are priced from where
        // they were to where they went, whatever happened to the copies
        // since: each price change adds to the others.
        locks.release();
        if (!kvrename(from, to, [&](const std::vector<moved_upload>& files) {
                for (const moved_upload& f : files)
                    if (f.paid) moved.push_back(f);
                locks.reprice(moved);
            }))
            return 1;
    } else {
        collect_moved(from, to, moved);
        locks.reprice(moved);
    }
    dirlog_edit(from, to, dirlog_status_kept);
    ack("RNTO");
    return 0;
}
