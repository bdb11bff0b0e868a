// Path helpers of the file commands. Commands that must see a symbolic link
// itself (DELE, RMD, RNFR, RNTO) still need the directories above it with
// their links resolved: otherwise "link-to-elsewhere/name" would pass the
// home test as text while the kernel acts outside the home.
#include "files/filepath.h"

#include "accounts/rights.h"
#include "db/online_shm.h"
#include "files/ls_internal.h"
#include "process/globals.h"
#include "process/realpath.h"
#include "process/util.h"

#include <cerrno>
#include <cstring>
#include <string>

std::string parent_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string last_component(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

char *locate_nofollow(const char *path, char *out) {
    char plain[KV_PATH_MAX];
    kv_real_path(path, plain, 0);
    std::string text = plain;
    if (text.empty()) {
        *out = 0;
        return out;
    }
    std::string name = last_component(text);
    char dir[KV_PATH_MAX];
    kv_readlink(parent_of(text).c_str(), dir, sizeof dir);
    std::string joined = dir;
    if (joined.empty()) {
        *out = 0;
        return out;
    }
    if (joined.back() != '/') joined += '/';
    joined += name;
    while (joined.size() > 1 && joined.back() == '/') joined.pop_back();
    if (joined.size() >= KV_PATH_MAX) joined.clear();
    kv_strncpy(out, joined.c_str(), KV_PATH_MAX);
    return out;
}

bool dirlog_lock_ready(const std::string& path) {
    if (!rights_check("dirlog", path.c_str(), 2) || site_lock_ready()) return true;
    errno = EAGAIN;
    return false;
}
