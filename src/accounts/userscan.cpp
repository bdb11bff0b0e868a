// The walk over the users directory that listings and statistics share, and
// the scoped stand-in of another user for the session record.
#include "accounts/userscan.h"

#include "accounts/userlock.h"
#include "process/globals.h"

#include <cstring>
#include <dirent.h>
#include <memory>
#include <strings.h>

std::string users_dir() { return std::string(datapath) + "/users"; }

bool for_each_user(const std::function<bool(const struct stat &)> &wanted, const std::function<bool()> &fn) {
    std::string dir = users_dir();
    std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(dir.c_str()), closedir);
    if (!d) return false;
    while (struct dirent *de = readdir(d.get())) {
        std::string name = de->d_name;
        // A name the record cannot hold would load some other file.
        if (name.size() >= sizeof ug.name || strncasecmp(name.c_str(), "default.", 8) == 0) continue;
        if (name.size() >= 5 && strcasecmp(name.c_str() + name.size() - 5, ".lock") == 0) continue;
        struct stat st;
        if (stat((dir + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !wanted(st)) continue;
        if (load_userfile(name.c_str()) == 0 && !fn()) break;
    }
    return true;
}

session_user_as::session_user_as(const user_rec &other) : swapped_(&other != &uf) {
    init_user(&saved_);
    if (!swapped_) return;
    copy_user(&saved_, &uf);
    copy_user(&uf, &other);
}

session_user_as::~session_user_as() {
    if (swapped_) copy_user(&uf, &saved_);
    clear_user_struct(&saved_);
}
