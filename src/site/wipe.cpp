// SITE WIPE [-r] path. The removal runs as root on a tree the user's own
// sessions may be changing, so every step below the parent directory works
// on open directory descriptors with links never followed: an entry swapped
// for a symbolic link meanwhile is removed as a link, never entered.
#include "site/wipe.h"

#include "accounts/membership.h"
#include "accounts/price.h"
#include "accounts/rights.h"
#include "accounts/userrec.h"
#include "db/dirlog.h"
#include "files/cwd.h"
#include "files/filepath.h"
#include "process/globals.h"
#include "process/log.h"
#include "process/realpath.h"
#include "process/signals.h"
#include "process/strnames.h"
#include "process/sys/unique_fd.h"
#include "process/util.h"
#include "texts/display.h"
#include "wire/reply.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

struct dir_closer {
    void operator()(DIR *d) const { if (d) closedir(d); }
};
using unique_dir = std::unique_ptr<DIR, dir_closer>;

// The directory `name` of dirfd opened for reading, never through a link.
unique_dir open_dir_at(int dirfd, const char *name) {
    int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return unique_dir();
    DIR *d = fdopendir(fd);
    if (!d) close(fd);
    return unique_dir(d);
}

bool dot_or_dotdot(const char *n) { return !strcmp(n, ".") || !strcmp(n, ".."); }

// What the privileged part did, for the replies and the directory log that
// follow it outside the section.
struct outcome {
    int number = 0;          // reply string, 0 none yet
    std::string arg;         // its text argument
    int err = 0;             // 476: the system error number
    std::vector<std::string> deleted_dirs;
};

// The directory a canonical path names, opened one component at a time
// from the site root without following any link: a component swapped for a
// link after the path was resolved makes this fail instead of leading the
// removal somewhere else. O_PATH needs search permission only.
kv::unique_fd open_parent(const std::string& dir) {
    kv::unique_fd fd(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    size_t at = 0;
    while (fd.ok() && at < dir.size()) {
        size_t next = dir.find('/', at);
        if (next == std::string::npos) next = dir.size();
        if (next > at) {
            std::string part = dir.substr(at, next - at);
            fd.reset(openat(fd.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        }
        at = next + 1;
    }
    return fd;
}

// The replies name what was wiped as the user typed it: the resolved path
// would show where the home lies in the site.
void wipe_directory(int pfd, const std::string& path, const char *text, bool recursive, outcome *out) {
    std::string name = last_component(path);
    unique_dir dir = open_dir_at(pfd, name.c_str());
    if (!dir) {
        out->number = str::wipe_open_failed;
        out->arg = printable(text); // file names are the user's: shown, never obeyed
        return;
    }
    int fd = dirfd(dir.get());
    while (dirent *e = readdir(dir.get())) {
        if (dot_or_dotdot(e->d_name)) continue;
        struct stat st;
        bool is_dir = fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        if (is_dir) {
            if (!recursive) {
                out->number = str::wipe_needs_recursive;
                out->arg = printable(e->d_name);
                return;
            }
            if (wipedir_at(fd, e->d_name)) {
                out->number = str::wipe_subdir_failed;
                out->arg = printable(e->d_name);
                return;
            }
            out->deleted_dirs.push_back(path + "/" + e->d_name);
        } else if (unlink_paid(fd, e->d_name) != 0) {
            out->number = str::wipe_remove_failed;
            out->arg = printable(e->d_name);
            return;
        }
    }
    dir.reset();
    if (unlinkat(pfd, name.c_str(), AT_REMOVEDIR) != 0) {
        out->number = str::wipe_rmdir_failed;
        out->arg = printable(text);
        out->err = errno;
        return;
    }
    out->deleted_dirs.push_back(path);
    out->number = str::wipe_dir_wiped;
    out->arg = printable(text);
}

void wipe_file(int pfd, const std::string& path, const char *text, outcome *out) {
    // unlinkat never follows the last component, and refuses a directory
    // that replaced the file meanwhile.
    out->number = unlink_paid(pfd, last_component(path).c_str()) == 0 ? str::wipe_file_wiped : str::wipe_remove_failed;
    out->arg = printable(text);
}

} // namespace

int wipedir_at(int dirfd, const char *name) {
    {
        unique_dir dir = open_dir_at(dirfd, name);
        if (!dir) return 1;
        int fd = ::dirfd(dir.get());
        while (dirent *e = readdir(dir.get())) {
            if (dot_or_dotdot(e->d_name)) continue;
            struct stat st;
            bool is_dir = fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
            if (is_dir ? wipedir_at(fd, e->d_name) : unlink_paid(fd, e->d_name)) return 1;
        }
    }
    return unlinkat(dirfd, name, AT_REMOVEDIR) ? 1 : 0;
}

int wipedir(const char *path) { return wipedir_at(AT_FDCWD, path); }

int sitewipe(int code, char *text) {
    bool recursive = strncasecmp(text, "-r ", 3) == 0;
    if (recursive) {
        text += 3;
        while (*text == ' ') ++text;
        if (!*text) {
            stringreply(code, str::wipe_no_such_path, 0, text);
            return 1;
        }
    }

    char where[KV_PATH_MAX], home_root[KV_PATH_MAX];
    locate_nofollow(text, where);
    kv_real_path("/", home_root, 1);
    // The home is the session's root, and nothing outside it is the user's
    // to remove (a link in a parent directory may point elsewhere).
    if (*where && (!strcmp(where, home_root) || !check_home(where) || home_relative(where) == "/")) {
        stringreply(code, str::wipe_dir_refused, 0);
        return 1;
    }
    std::string path = where;
    if (!path.empty() && path.find('/') == std::string::npos) {
        stringreply(code, str::invalid_path, 0);
        return 1;
    }
    // Every test below and the removal itself look through this one
    // descriptor of the parent.
    std::string parent = parent_of(path);
    kv::unique_fd pfd = path.empty() ? kv::unique_fd() : open_parent(parent);
    // A private path the user may not see is answered as a missing one.
    struct stat st;
    if (!pfd.ok() || !check_gpath(where) || fstatat(pfd.get(), last_component(path).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !(S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode) || S_ISREG(st.st_mode))) {
        stringreply(code, str::wipe_no_such_path, 0, printable(text));
        return 1;
    }
    // Nor is a tree wiped with a private path in it that the user may not see.
    if (!rights_check("delete", where, S_ISDIR(st.st_mode) ? 2 : 1) ||
        (S_ISDIR(st.st_mode) && gpath_rules().hides_below(where))) {
        stringreply(code, str::permission_denied, 0);
        return 1;
    }
    struct stat pst;
    if (fstat(pfd.get(), &pst) != 0 || !(pst.st_mode & S_IWUSR)) {
        stringreply(code, str::wipe_parent_protected, 0);
        return 1;
    }

    outcome out;
    {
        root_section root;
        if (S_ISDIR(st.st_mode)) wipe_directory(pfd.get(), path, text, recursive, &out);
        else wipe_file(pfd.get(), path, text, &out);
    }
    // The directory log takes the site lock itself, so it is kept outside
    // the section; what was removed is logged even when a later entry failed.
    if (out.number == str::wipe_file_wiped && S_ISREG(st.st_mode)) dirlog_update(parent.c_str(), static_cast<uint64_t>(st.st_size), 1);
    for (const std::string& d : out.deleted_dirs) dirlog_edit(d.c_str(), nullptr, dirlog_deleted);

    bool wiped = out.number == str::wipe_file_wiped || out.number == str::wipe_dir_wiped;
    // Logged ahead of the reply, so that a client that reads the log after
    // the reply finds the line.
    if (wiped && logging) {
        char resolved[KV_PATH_MAX];
        kv_real_path(text, resolved, 1);
        kv_log(1, "korvex.log", "WIPE%s: \"%s\" \"%.23s\" \"%s\" \"%s\"", recursive ? "-r" : "",
               log_field(resolved).c_str(), uf.name, uf.groups[0], log_field(field(uf.tagline)).c_str());
    }
    if (out.number == str::wipe_rmdir_failed) stringreply(code, str::wipe_rmdir_failed, 0, out.arg, out.err);
    else stringreply(code, out.number, 0, out.arg);
    return wiped ? 0 : 1;
}
