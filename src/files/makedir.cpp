// MKD: a new directory under the site's name rules, rights, name filter and
// pre-creation hook; logged in the directory log and the dupe log where the
// site logs directories.
#include "files/makedir.h"

#include "accounts/membership.h"
#include "accounts/rights.h"
#include "accounts/userrec.h"
#include "db/dirlog.h"
#include "db/dupefile.h"
#include "files/checkhook.h"
#include "files/cwd.h"
#include "files/filepath.h"
#include "files/pathfilter.h"
#include "process/config.h"
#include "process/freespace.h"
#include "process/globals.h"
#include "process/log.h"
#include "process/namerewrite.h"
#include "process/realpath.h"
#include "process/strnames.h"
#include "process/util.h"
#include "texts/display.h"
#include "transfer/xferlog.h"
#include "wire/reply.h"

#include <cerrno>
#include <string>
#include <sys/stat.h>

namespace {

// stat follows links, so a link to a directory counts as a directory here.
bool is_dir(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void log_newdir(const std::string& path) {
    // The directory and dupe logs are written only where the dirlog right allows; the general log
    // line follows for those when logging is on, and for every new directory when logging is 2.
    int logged = rights_check("dirlog", path.c_str(), 2);
    if (logged) {
        logdir(path.c_str());
        dupelog(path.c_str());
    }
    if ((logged && logging) || logging == 2)
        kv_log(1, "korvex.log", "NEWDIR: \"%s\" \"%.23s\" \"%.15s\" \"%.64s\"", log_field(path).c_str(), uf.name,
               uf.groups[0], log_field(field(uf.tagline)).c_str());
}

} // namespace

int makedir(const char *path) {
    char copy[KV_PATH_MAX];
    kv_strncpy(copy, path, sizeof copy);
    char real[KV_PATH_MAX];
    kv_real_path(copy, real, 1);
    // An empty resolved path is taken as a name too long to resolve.
    if (!*real) {
        errno = ENAMETOOLONG;
        perror_reply(550, path);
        return 1;
    }
    // The dir_names rule may rewrite the name before any check sees it.
    change_file_name("dir_names", real);
    std::string target = real;

    if (!rights_check("makedir", target.c_str(), 2)) {
        stringreply(550, str::mkd_denied, 0);
        return 1;
    }

    std::string parent = parent_of(target);
    std::string name = last_component(target);
    // A parent missing as given is tried again after the dir_names rewrite, and the target is
    // rebuilt on the parent found; a root parent gives "/name" rather than "//name".
    if (!is_dir(parent)) {
        char fixed[KV_PATH_MAX];
        kv_strncpy(fixed, parent.c_str(), sizeof fixed);
        change_file_name("dir_names", fixed);
        if (!is_dir(fixed)) {
            stringreply(550, str::parent_missing, 0);
            return 1;
        }
        parent = fixed;
        target = (parent == "/" ? "" : parent) + "/" + name;
    }

    // fn_check sends its own 553 reply when it refuses.
    if (!fn_check(target.c_str())) return 1;
    if (!check_gpath(parent.c_str()) || !check_home(parent.c_str())) {
        stringreply(550, str::mkd_denied_there, 0);
        return 1;
    }
    // A min_freespace of 0 or less turns the check off.
    if (min_freespace > 0) {
        get_free_space(parent.c_str());
        if (static_cast<float>(min_freespace) > free_space) {
            stringreply(553, str::no_free_space, 0);
            return 1;
        }
    }

    int hook = run_check_hook("pre_dir_check", target);
    // On -2 the command ends without a further reply here; 2 and every other nonzero result get
    // different refusal texts.
    if (hook == -2) return 1;
    if (hook) {
        stringreply(550, hook == 2 ? str::mkd_check_refused : str::mkd_check_failed, 0);
        return 1;
    }

    // dirlog_lock_ready must succeed before mkdir is tried; either failure is reported with the
    // errno text and at most 35 characters of the home-relative path. Mode 0777 is still reduced
    // by the process umask.
    if (!dirlog_lock_ready(target) || mkdir(target.c_str(), 0777) != 0) {
        std::string shown = "System Error- " + home_relative(target.c_str()).substr(0, 35);
        perror_reply(550, shown.c_str());
        return 1;
    }
    log_newdir(target);
    stringreply(257, str::dir_created, 0, home_relative(target.c_str()));
    return 0;
}
