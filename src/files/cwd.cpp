// CWD and PWD, with the site's conveniences for changing directory: aliases,
// search paths, a jump by number into the new directories, and a forgiving
// match of mistyped names. Whatever way a target is found, the session only
// ever settles in a directory under the home that the group paths allow;
// every failure changes the process back into `currentdir`.
#include "files/cwd.h"

#include "accounts/membership.h"
#include "db/dirlog.h"
#include "db/dirlog_cache.h"
#include "db/recordfile.h"
#include "files/ack.h"
#include "process/config.h"
#include "process/globals.h"
#include "process/log.h"
#include "process/namerewrite.h"
#include "process/realpath.h"
#include "process/strnames.h"
#include "process/util.h"
#include "texts/display.h"
#include "wire/reply.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

int numchk;
char matchdir[KV_PATH_MAX];

namespace {

void change_back() {
    if (chdir(currentdir) != 0 && chdir(home) != 0) (void)!chdir("/");
}

// The working directory may be kept: readable, allowed and under the home.
// 1 yes; 0 after changing back (no reply); -1 when it cannot be read (errno).
int settled_here() {
    char here[KV_PATH_MAX];
    if (!getcwd(here, sizeof here)) return -1;
    if (check_gpath(here) && check_home(here)) return 1;
    change_back();
    return 0;
}

// Enters a configured directory (alias or search path) when it passes the
// tests: 1 entered and acknowledged, 0 entered but refused, -1 not entered.
int try_configured(const std::string& dir) {
    if (dir.size() >= KV_PATH_MAX || chdir(dir.c_str()) != 0) return -1;
    if (settled_here() != 1) {
        change_back();
        return 0;
    }
    ack("CWD");
    return 1;
}

int by_alias(const char *path) {
    acl_entry *cur = nullptr;
    while (acl_entry *e = getaclentry("alias", &cur)) {
        if (!e->arg[0] || !e->arg[1]) break;
        if (strcasecmp(e->arg[0], path) != 0) continue;
        int r = try_configured(std::string(home) + "/" + e->arg[1]);
        if (r >= 0) return r;
    }
    return 0;
}

int by_cdpath(const char *path) {
    acl_entry *cur = nullptr;
    while (acl_entry *e = getaclentry("cdpath", &cur)) {
        if (!e->arg[0]) break;
        int r = try_configured(std::string(home) + "/" + e->arg[0] + "/" + path);
        if (r >= 0) return r;
    }
    return 0;
}

bool is_jump_number(const char *path) {
    size_t n = strlen(path);
    if (n < 1 || n > 2 || !is_numeric(path)) return false;
    int v = atoi(path);
    return v >= 1 && v <= 99;
}

bool is_directory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

int match_dir(const char *pattern) {
    std::string pat(pattern, strnlen(pattern, KV_PATH_MAX - 1));
    if (pat.size() > 1 && pat.back() == '/') pat.pop_back();
    size_t slash = pat.rfind('/');
    std::string dir, name;
    if (slash == std::string::npos) {
        dir = currentdir;
        name = pat;
    } else if (slash == 0) {
        dir = home;
        name = pat.substr(1);
    } else {
        char resolved[KV_PATH_MAX];
        kv_real_path(pat.substr(0, slash).c_str(), resolved, 1);
        if (chdir(resolved) != 0) {
            change_file_name("dir_names", resolved);
            if (chdir(resolved) != 0) return 0;
        }
        dir = resolved;
        name = pat.substr(slash + 1);
    }
    if (size_t star = name.find('*'); star != std::string::npos) name.resize(star);
    char fixed[KV_PATH_MAX];
    kv_strncpy(fixed, name.c_str(), sizeof fixed);
    change_file_name("dir_names", fixed);
    name = fixed;

    DIR *d = opendir(dir.c_str());
    if (!d) return 0;
    std::string exact, prefix;
    while (dirent *de = readdir(d)) {
        std::string entry = de->d_name;
        // "." and ".." are no mistyped names; the empty name would pick them.
        if (entry == "." || entry == "..") continue;
        bool same = strcasecmp(entry.c_str(), name.c_str()) == 0;
        bool starts = strncasecmp(entry.c_str(), name.c_str(), name.size()) == 0;
        if (!(same || (prefix.empty() && starts))) continue;
        if (!is_directory(dir + "/" + entry)) continue;
        if (same) {
            exact = entry;
            break;
        }
        prefix = entry;
    }
    closedir(d);
    std::string found = exact.empty() ? prefix : exact;
    if (found.empty()) return 0;
    std::string client = home_relative(dir.c_str());
    if (client == "/") client.clear();
    kv_real_path((client + "/" + found).c_str(), matchdir, 1);
    return 1;
}

// After entering a directory: keep it (acknowledged, 0) or refuse and change
// back (1).
static int settle(const char *path, int how) {
    int r = settled_here();
    if (r < 0) {
        perror_reply(550, path);
        change_back();
        return 1;
    }
    if (r == 0) {
        stringreply(550, str::no_such_dir, 0, path);
        return 1;
    }
    numchk = how;
    ack("CWD");
    return 0;
}

int cwd(const char *path) {
    char target[KV_PATH_MAX];
    kv_real_path(path, target, 1);
    if (*target && chdir(target) == 0) return settle(path, numchk);
    if (*target && errno != ENOENT) {
        perror_reply(550, path);
        change_back();
        return 1;
    }

    // Clients send what the user typed: a name of the site's aliases, a
    // directory of the search path, a number, a name with the wrong case.
    if (by_alias(path) || by_cdpath(path)) return 0;

    if (is_jump_number(path)) {
        numchk = atoi(path);
        int r = cwdx(".", path);
        numchk = 0;
        return r;
    }

    if (!match_dir(path)) {
        stringreply(550, str::no_such_dir, 0, path);
        change_back();
        return 1;
    }
    if (chdir(matchdir) != 0) {
        perror_reply(550, path);
        change_back();
        return 1;
    }
    return settle(path, -1);
}

void pwd() {
    std::string rel = home_relative(currentdir);
    const char *shown = rel.c_str() + (rel[0] == '/' ? 1 : 0);
    // Directory names may hold '!': they reach the client as they are.
    int saved = nocolorformat;
    nocolorformat = 1;
    stringreply(257, str::current_dir, 0, shown);
    nocolorformat = saved;
}

int cwdx(const char *, const char *number) {
    int n = atoi(number);
    record_reader<dirlog_rec> log(dirlog_path());
    if (!log.ok()) {
        error_log("Error opening dirlog database for user %s.", uf.name);
        stringreply(550, str::dirlog_open_failed, 0);
        return 1;
    }
    gpath_rules hidden;
    int seen = 0;
    std::string target;
    log.backward([&](size_t, const dirlog_rec& r) {
        if (!shown_status(r)) return true;
        std::string dir(field(r.dirname));
        if (!hidden.visible(dir) || !check_home(dir.c_str())) return true;
        if (++seen < n) return true;
        // The display path lives in a buffer that CWD's own reply reuses.
        target = strip_homedir(dir.c_str());
        return false;
    });
    if (!target.empty()) return cwd(target.c_str());
    stringreply(550, str::no_such_new_dir, 0);
    return 1;
}
