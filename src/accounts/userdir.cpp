/*
 * Walks the users directory, loading each eligible account file into ug and calling fn after each
 * successful load. Templates, lock files, non-regular files, names too long for the record and
 * files that wanted rejects are passed over.
 */
#include "accounts/userdir.h"

#include "accounts/userrec.h"
#include "core/globals.h"

#include <dirent.h>
#include <memory>
#include <strings.h>

std::string users_dir() { return std::string(datapath) + "/users"; }

bool for_each_user(const std::function<bool(const struct stat &)> &wanted, const std::function<void()> &fn) {
    std::string dir = users_dir();
    std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(dir.c_str()), closedir);
    if (!d) return false;
    while (struct dirent *de = readdir(d.get())) {
        std::string name = de->d_name;
        // sizeof ug.name is 25, so a name of 25 or more characters is skipped.
        if (name.size() >= sizeof ug.name || strncasecmp(name.c_str(), "default.", 8) == 0) continue;
        if (name.size() >= 5 && strcasecmp(name.c_str() + name.size() - 5, ".lock") == 0) continue;
        struct stat st;
        if (stat((dir + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !wanted(st)) continue;
        if (load_userfile(name.c_str()) == 0) fn();
    }
    return true;
}
