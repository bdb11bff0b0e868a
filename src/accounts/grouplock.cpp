// Locking and rewriting group account files, the same way as user account
// files (acctfile.h).
#include "accounts/grouplock.h"

#include "accounts/acctfile.h"
#include "accounts/groupfile.h"
#include "accounts/grouprec.h"
#include "accounts/membership.h"
#include "process/globals.h"
#include "process/util.h"

#include <cstring>
#include <strings.h>
#include <sys/stat.h>

namespace {

std::string group_path(const char *name) { return std::string(datapath) + "/groups/" + name; }
std::string lock_path(const char *name) { return group_path(name) + ".lock"; }
std::string who(const char *name) { return std::string("group ") + name; }

// A name that can only ever address a file inside the groups directory.
bool safe_name(const char *name) { return name && *name && !strpbrk(name, "/:"); }

} // namespace

int isgroupfile(const char *name) {
    if (!safe_name(name)) return 0;
    size_t len = strlen(name);
    // Lock files (any case of ".lock") lie beside the group files and are never group files
    // themselves.
    if (len >= 5 && strcasecmp(name + len - 5, ".lock") == 0) return 0;
    struct stat st;
    // stat follows links, so a link to a regular file counts.
    return stat(group_path(name).c_str(), &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}

int wait_for_gunlock(const char *name) {
    if (!safe_name(name)) return 0;
    return acct_wait_for_unlock(lock_path(name), who(name).c_str());
}

int lock_groupfile(const char *name) {
    if (!safe_name(name)) return 1;
    char exact[sizeof gf.name];
    kv_strncpy(exact, name, sizeof exact);
    // The name is checked as a record would hold it, cut to gf.name's size, and with exact
    // spelling. Privgroups are not asked for, so only entries of the site group file can be
    // locked.
    if (!isgroup(exact, 0, 0, 1)) return 1;
    return acct_lock(lock_path(name), who(name).c_str());
}

void unlock_groupfile(const char *name) {
    if (safe_name(name)) acct_unlock(lock_path(name));
}

int lockload_groupfile(const char *name) {
    if (lock_groupfile(name)) return 1;
    return load_groupfile(name);
}

namespace {
int write_group(const group_rec &g, acct_file file) {
    char name[sizeof g.name];
    // The checks and the path use a copy bounded by the record field's size.
    kv_strncpy(name, g.name, sizeof name);
    if (!safe_name(name)) return 1;
    return acct_rewrite(group_path(name), format_groupfile(g), "groupfile", nullptr, file);
}
} // namespace

int write_groupfile(const group_rec &g) { return write_group(g, acct_file::existing); }

int create_groupfile(const group_rec &g) { return write_group(g, acct_file::anew); }

int update_groupfile(group_rec g) {
    int result = write_groupfile(g);
    // The lock is released whatever the write returned.
    unlock_groupfile(g.name);
    return result;
}
