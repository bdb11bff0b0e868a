// RMD and DELE. Both look at the object itself first (a link is removed as
// a link), test the delete rights and the pre-deletion hook, and keep the
// directory log in step. A deleted file gives back what its upload earned.
#include "files/delete.h"

#include "accounts/membership.h"
#include "accounts/owner.h"
#include "accounts/passwd.h"
#include "accounts/price.h"
#include "accounts/rights.h"
#include "accounts/userrec.h"
#include "accounts/usertext.h"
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
#include <fcntl.h>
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

// DELE of a regular file: it goes under its owner's lock, so that its
// take-back and any other settlement of it (a move's repricing, another
// DELE) follow one another. 0 after the reply; 1 after the refusal.
int delete_upload(const char *client, target& t) {
    // A running upload may hold its owner's lock (the take-back of an
    // overwritten file): refuse at once rather than wait for it. The test
    // that counts is the one made again under the locks below.
    if (upload_running_at(t.path.c_str())) {
        errno = EBUSY;
        perror_reply(550, client);
        return 1;
    }
    std::string owner_name = getuser(t.st.st_uid);
    owner_account owner(owner_name);
    if (owner.busy()) {
        // Deleted now, the file's price could not be taken back.
        errno = EAGAIN;
        perror_reply(450, client);
        return 1;
    }
    // What lies under the name now, once no settlement of it can run.
    if (lstat(t.path.c_str(), &t.st) != 0) {
        perror_reply(550, client);
        return 1;
    }
    if (!S_ISREG(t.st.st_mode) || getuser(t.st.st_uid) != owner_name) {
        // Replaced meanwhile by another object or another owner's file.
        errno = EBUSY;
        perror_reply(550, client);
        return 1;
    }
    std::optional<paid_mark> paid = paid_mark_of(t.path.c_str(), t.st);
    // A file that is still being uploaded has earned nothing yet to take
    // back, and its upload would be paid for a file that is gone.
    if (unlink_unless_uploading(t.path.c_str(), &t.st) != 0) {
        perror_reply(550, client);
        return 1;
    }
    if (paid) dirlog_update(parent_of(t.path).c_str(), paid->bytes, 1);
    take_back done = take_back_upload(owner, t.path, t.st, paid);
    if (done.result == owner_result::not_written) {
        stringreply(550, str::userfile_write_failed, 0, done.owner.c_str());
    } else if (done.result == owner_result::written && done.credits_kb != 0) {
        char amount[40];
        // The credits in bytes: the ratio times the bytes, as they were
        // earned, or what the file earned when that was less.
        __int128 bytes = static_cast<__int128>(done.ratio) * done.bytes;
        if (upload_credit_kb(done.ratio, done.bytes) != done.credits_kb)
            bytes = static_cast<__int128>(done.credits_kb) * 1024;
        unsigned __int128 magnitude = bytes < 0 ? -bytes : bytes;
        commafmt(amount, sizeof amount, magnitude > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(magnitude));
        std::string shown = (bytes < 0 ? "-" : "") + std::string(amount);
        stringreply(250, str::credits_taken_back, 0, shown.c_str(), done.owner.c_str());
    } else {
        stringreply(250, str::command_ok_named, 0, "DELE");
    }
    return 0;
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
    if (!S_ISREG(t.st.st_mode)) {
        // A link (or any other non-file) earned nothing; should a file have
        // taken its place meanwhile, its record goes with it all the same.
        if (unlink_paid(AT_FDCWD, t.path.c_str()) != 0) {
            perror_reply(550, path);
            return 1;
        }
        stringreply(250, str::command_ok_named, 0, "DELE");
    } else if (delete_upload(path, t)) {
        return 1;
    }
    std::string name = last_component(t.path);
    undupe(name.data(), false, nullptr);
    return 0;
}
