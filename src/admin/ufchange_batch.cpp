// SITE CHANGE on several users: a list of names, every user, or the members
// of a group.
#include "admin/ufchange_batch.h"

#include "accounts/userlock.h"
#include "accounts/userrec.h"
#include "admin/changebatch.h"
#include "admin/ufchange.h"
#include "process/globals.h"
#include "process/strnames.h"
#include "process/util.h"
#include "wire/reply.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// The directory under datapath that holds the user account files.
std::string users_dir() { return std::string(datapath) + "/users"; }

// The users whose files load and that `wanted` accepts (the record in ug).
template <class Pred> bool loadable_users(std::vector<std::string> &names, Pred wanted) {
    // Each load_userfile puts a record in ug for wanted to judge, so ug ends up holding the last
    // file read. Names too long for ug.name are skipped, and false means only that the listing
    // failed.
    std::vector<std::string> all;
    if (!account_names(users_dir(), all)) return false;
    for (const std::string &n : all)
        if (n.size() < sizeof ug.name && load_userfile(n.c_str()) == 0 && wanted()) names.push_back(n);
    return true;
}

// Looks for the group in both the public and the private group slots.
bool holds_group(const char *group) {
    for (int i = 0; i < MAX_GROUPS; ++i)
        if (field(ug.groups[i]) == group || field(ug.private_groups[i]) == group) return true;
    return false;
}

// Runs ufchange for each name and reports the count with reply 200; returns 0 when at least one
// user changed.
int change_users(const std::vector<std::string> &names, const std::string &rest) {
    int changed = change_each(names, rest, ufchange);
    stringreply(200, str::users_changed_count, 0, changed);
    return changed ? 0 : 1;
}

} // namespace

// Takes the names from a braced list; change_list is given the reply to use when the braces are
// missing.
int ufchange_mult(char *text) { return change_list(text, ufchange, str::change_names_braces); }

int ufchange_all(char *text) {
    std::vector<std::string> names;
    if (!loadable_users(names, [] { return true; })) {
        stringreply(200, str::dir_open_failed, 0, users_dir().c_str());
        return 1;
    }
    return change_users(names, text ? text : "");
}

int ufchange_grp(char *text) {
    char *rest = text ? text : const_cast<char *>("");
    char *word = next_word(&rest);
    if (!word) {
        stringreply(200, str::no_group_given, 0);
        return 1;
    }
    std::string group = word;
    std::string tail = rest ? rest : "";
    // A tail of nothing but spaces is refused before the users directory is read.
    if (tail.find_first_not_of(' ') == std::string::npos) {
        stringreply(200, str::no_field_and_value, 0);
        return 1;
    }
    std::vector<std::string> names;
    if (!loadable_users(names, [&] { return holds_group(group.c_str()); })) {
        stringreply(200, str::dir_open_failed, 0, users_dir().c_str());
        return 1;
    }
    return change_users(names, tail);
}
