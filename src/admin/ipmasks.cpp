// SITE ADDIP and SITE DELIP: the ident@host masks of a user.
#include "admin/ipmasks.h"

#include "accounts/masks.h"
#include "accounts/membership.h"
#include "accounts/rights.h"
#include "accounts/userlock.h"
#include "accounts/usertext.h"
#include "admin/change_report.h"
#include "admin/useradmin.h"
#include "process/log.h"
#include "process/strnames.h"
#include "process/util.h"
#include "process/wildcard.h"
#include "session/access.h"
#include "wire/reply.h"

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
        stringreply(code, str::no_such_user, continued, name.c_str());
        return false;
    }
    // A mask of one's own on a siteop's account is half of taking it over.
    if (is_gadmin_of(&uf, &ug, 0) == 0 || siteop_out_of_reach(&uf, &ug)) {
        unlock_userfile(name.c_str());
        stringreply(code, str::not_admin_of_user, continued, uf.groups[0]);
        return false;
    }
    return true;
}

// Adds one mask to u unless the rules refuse it or a mask covers it; masks
// it covers are removed. A mask only goes when the new one admits every
// ident and address it did.
void add_one(int code, user_rec &u, std::string mask, change_report &report) {
    if (mask.size() > judged_width) mask.resize(judged_width);
    char buf[sizeof u.masks->mask];
    kv_strncpy(buf, mask.c_str(), sizeof buf);
    trim(buf);
    std::string text(buf), user(field(u.name));
    int is_hostname = 0;
    int verdict = check_ip(buf, &is_hostname);
    if (verdict >= 2 && verdict <= 6) return report.say([=] { ip_warning(code, verdict); });
    for (mask_node *m = u.masks; m; m = m->next) {
        if (!m->mask[0]) continue;
        std::string old(m->mask);
        if (mask_covers(m->mask, m->is_hostname, buf, is_hostname)) {
            return report.say([=] { stringreply(code, str::mask_already_covered, 1, text); });
        }
        if (mask_covers(buf, is_hostname, m->mask, m->is_hostname)) {
            report.claim([=] { stringreply(code, str::mask_removed_covered, 1, old); });
            report.log("'%.23s' auto-removed ip '%s' from '%.23s'", uf.name, old.c_str(), user.c_str());
            m->mask[0] = 0;
        }
    }
    add_mask(&u, buf, is_hostname);
    report.log("'%.23s' added ip '%s' to '%.23s'", uf.name, text.c_str(), user.c_str());
    report.claim([=] { stringreply(code, str::mask_added, 1, text, user); });
}

// The mask an item names: a single digit is a position in the list (masks
// removed earlier keep their places), anything else the exact text.
mask_node *find_item(int code, user_rec &u, const std::string &item, change_report &report) {
    if (item.size() == 1 && item[0] >= '0' && item[0] <= '9') {
        mask_node *m = u.masks;
        int n = item[0] - '0';
        for (int k = n; m && k > 0; --k) m = m->next;
        if (m && m->mask[0]) return m;
        report.say([=] { stringreply(code, str::no_mask_at_position, 1, n); });
        return nullptr;
    }
    for (mask_node *m = u.masks; m; m = m->next)
        if (m->mask[0] && item == m->mask) return m;
    report.say([=] { stringreply(code, str::not_users_mask, 1, item); });
    return nullptr;
}

} // namespace

int addip(int code, char *text) {
    char *rest = text;
    std::string name = user_word(&rest);
    if (name.empty()) return stringreply(code, str::existing_user_needed, 1), 0;
    if (!isuser(name.c_str())) return stringreply(code, str::text_user_missing, 1, name.c_str()), 0;
    std::vector<std::string> masks = items(&rest);
    if (masks.empty()) return stringreply(code, str::no_mask, 1), 0;
    if (!take_user(code, name, 1)) return 0;
    user_copy target(ug);
    change_report report;
    for (const std::string &m : masks) add_one(code, target.rec, m, report);
    int written = update_user(&target.rec);
    report.finish(written == user_written);
    return written;
}

void delip(int code, char *text) {
    continuation_hold lines; // lines told before a failed write take its code
    char *rest = text;
    std::string name = user_word(&rest);
    if (name.empty()) return stringreply(code, str::existing_user_needed, 0);
    if (!isuser(name.c_str())) return stringreply(code, str::text_user_missing, 0, name.c_str());
    if (!has_access("-delip", 1, 0, nullptr) &&
        !(has_access("-delownip", 1, 0, nullptr) && name == field(uf.name)))
        return nareply("-delip");
    std::vector<std::string> wanted = items(&rest);
    if (wanted.empty()) return stringreply(code, str::no_mask_or_position, 0);
    if (!take_user(code, name, 0)) return;
    user_copy target(ug);
    change_report report;
    for (const std::string &item : wanted) {
        mask_node *m = find_item(code, target.rec, item, report);
        if (!m) continue;
        std::string mask(m->mask);
        report.log("'%.23s' removed ip '%s' from '%.23s'", uf.name, mask.c_str(), name.c_str());
        report.claim([=] { stringreply(code, str::mask_removed, 1, mask, name); });
        m->mask[0] = 0;
    }
    int written = update_user(&target.rec);
    report.finish(written == user_written);
    if (written != user_written) return unwritten_reply(code, name.c_str(), written);
    stringreply(code, str::done, 0);
}
