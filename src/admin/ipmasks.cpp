// SITE ADDIP and SITE DELIP: the ident@host masks of a user.
#include "admin/ipmasks.h"
#include "accounts/masks.h"
#include "admin/useradmin.h"
#include "process/log.h"
#include "control/reply.h"
#include "session/rights.h"
#include "process/util.h"
#include "process/wildcard.h"
#include "accounts/userlock.h"
#include "accounts/usertext.h"
#include "admin/membership.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t max_items = 10;
// check_ip judges this many characters of a mask; the stored text is never
// longer than what was judged.
constexpr size_t judged_width = 94;

std::vector<std::string> items(char **rest) {
    std::vector<std::string> out;
    while (out.size() < max_items) {
        char *w = next_word(rest);
        if (!w) break;
        out.emplace_back(w);
    }
    return out;
}

// Locks and loads the user and applies the administrator test; false when
// refused (answered with `continued`, nothing held).
bool take_user(int code, const std::string &name, int continued) {
    if (lockload_userfile(name.c_str())) {
        unlock_userfile(name.c_str());
        stringreply(code, 370, continued, name.c_str());
        return false;
    }
    if (is_gadmin_of(&uf, &ug, 0) == 0) {
        unlock_userfile(name.c_str());
        stringreply(code, 386, continued, uf.groups[0]);
        return false;
    }
    return true;
}

// Adds one mask to u unless the rules refuse it or a mask covers it; masks
// it covers are removed.
void add_one(int code, user_rec &u, std::string mask) {
    if (mask.size() > judged_width) mask.resize(judged_width);
    char buf[sizeof u.masks->mask];
    kv_strncpy(buf, mask.c_str(), sizeof buf);
    trim(buf);
    int is_hostname = 0;
    if (ip_warning(code, check_ip(buf, &is_hostname))) return;
    for (mask_node *m = u.masks; m; m = m->next) {
        if (!m->mask[0]) continue;
        if (match(buf, m->mask)) {
            stringreply(code, 103, 1, buf);
            return;
        }
        if (match(m->mask, buf)) {
            stringreply(code, 334, 1, m->mask);
            kv_log(2, "sysop.log", "'%.23s' auto-removed ip '%s' from '%.23s'", uf.name, m->mask, u.name);
            m->mask[0] = 0;
        }
    }
    add_mask(&u, buf, is_hostname);
    kv_log(2, "sysop.log", "'%.23s' added ip '%s' to '%.23s'", uf.name, buf, u.name);
    stringreply(code, 401, 1, buf, u.name);
}

// The mask an item names: a single digit is a position in the list (masks
// removed earlier keep their places), anything else the exact text.
mask_node *find_item(int code, user_rec &u, const std::string &item) {
    if (item.size() == 1 && item[0] >= '0' && item[0] <= '9') {
        mask_node *m = u.masks;
        for (int n = item[0] - '0'; m && n > 0; --n) m = m->next;
        if (!m || !m->mask[0]) stringreply(code, 404, 1, item[0] - '0');
        return m && m->mask[0] ? m : nullptr;
    }
    for (mask_node *m = u.masks; m; m = m->next)
        if (m->mask[0] && item == m->mask) return m;
    stringreply(code, 403, 1, item.c_str());
    return nullptr;
}

} // namespace

void addip(int code, char *text) {
    char *rest = text;
    std::string name = user_word(&rest);
    if (name.empty()) return stringreply(code, 251, 1);
    if (!isuser(name.c_str())) return stringreply(code, 311, 1, name.c_str());
    std::vector<std::string> masks = items(&rest);
    if (masks.empty()) return stringreply(code, 399, 1);
    if (!take_user(code, name, 1)) return;
    user_copy target(ug);
    for (const std::string &m : masks) add_one(code, target.rec, m);
    if (update_user(&target.rec)) stringreply(code, 59, 1, name.c_str());
}

void delip(int code, char *text) {
    char *rest = text;
    std::string name = user_word(&rest);
    if (name.empty()) return stringreply(code, 251, 0);
    if (!isuser(name.c_str())) return stringreply(code, 311, 0, name.c_str());
    if (!has_access("-delip", 1, 0, nullptr) &&
        !(has_access("-delownip", 1, 0, nullptr) && name == field(uf.name)))
        return nareply("-delip");
    std::vector<std::string> wanted = items(&rest);
    if (wanted.empty()) return stringreply(code, 402, 0);
    if (!take_user(code, name, 0)) return;
    user_copy target(ug);
    for (const std::string &item : wanted) {
        mask_node *m = find_item(code, target.rec, item);
        if (!m) continue;
        kv_log(2, "sysop.log", "'%.23s' removed ip '%s' from '%.23s'", uf.name, m->mask, name.c_str());
        stringreply(code, 405, 1, m->mask, name.c_str());
        m->mask[0] = 0;
    }
    if (update_user(&target.rec)) return stringreply(550, 59, 0, name.c_str());
    stringreply(code, 406, 0);
}
