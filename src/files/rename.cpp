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

// Every file that arrived at `to` came from the same place under `from`:
// those whose place prices them differently are collected for repricing.
// Links are neither followed nor priced.
void collect_moved(const std::string& from, const std::string& to, std::vector<moved_upload>& out) {
    struct stat st;
    if (lstat(to.c_str(), &st) != 0) return;
    if (S_ISREG(st.st_mode)) {
        if (!priced_alike(from, to)) out.push_back({from, to, st});
        return;
    }
    if (!S_ISDIR(st.st_mode)) return;
    std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(to.c_str()), closedir);
    if (!d) return;
    while (struct dirent *e = readdir(d.get())) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        std::string name = "/" + std::string(e->d_name);
        if (to.size() + name.size() >= KV_PATH_MAX || from.size() + name.size() >= KV_PATH_MAX) continue;
        collect_moved(from + name, to + name, out);
    }
}

// Whether a running upload below directory `from` would go with it: a move
// by copying leaves running uploads at the source by itself.
bool takes_uploads_along(const struct stat& st, const char *to) {
    if (!S_ISDIR(st.st_mode)) return false;
    struct stat parent;
    return stat(parent_of(to).c_str(), &parent) != 0 || parent.st_dev == st.st_dev;
}

void reprice_moved(const std::string& from, const std::string& to) {
    std::vector<moved_upload> moved;
    collect_moved(from, to, moved);
    if (!moved.empty()) reprice_moved_uploads(moved);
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
    // RNFR refused a running upload, but one may have begun since, or run
    // below a directory: a rename would take its file from under it, to
    // stay incomplete and unpaid.
    char real[KV_PATH_MAX];
    const char *busy = S_ISREG(st.st_mode) ? kv_real_path(from_name, real, 1) : nullptr;
    if (rename_unless_uploading(from, to, busy, takes_uploads_along(st, to)) != 0) {
        if (errno == EBUSY) {
            perror_reply(550, from_name);
            return 1;
        }
        if (errno != EXDEV) {
            perror_reply(550, "rename");
            return 1;
        }
        // A move by copying may leave part of the tree behind; what went
        // across is priced all the same.
        if (!kvrename(from, to, [&] { reprice_moved(from, to); })) return 1;
    } else {
        reprice_moved(from, to);
    }
    dirlog_edit(from, to, dirlog_status_kept);
    ack("RNTO");
    return 0;
}
