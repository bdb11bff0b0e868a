// The `path-filter` name filter for new file and directory names.
#include "files/pathfilter.h"

#include "accounts/userrec.h"
#include "process/config.h"
#include "process/strnames.h"
#include "texts/message.h"
#include "wire/reply.h"

#include <cstring>
#include <regex.h>
#include <string>


namespace {

// The public and private group lists are scanned in step; the scan ends at the first slot that is
// empty in both, and empty names never match.
bool session_in_group(const char *group) {
    for (int i = 0; i < MAX_GROUPS; ++i) {
        if (!uf.groups[i][0] && !uf.private_groups[i][0]) break;
        if (std::strncmp(uf.groups[i], group, sizeof uf.groups[i]) == 0 && uf.groups[i][0]) return true;
        if (std::strncmp(uf.private_groups[i], group, sizeof uf.private_groups[i]) == 0 && uf.private_groups[i][0])
            return true;
    }
    return false;
}

// Basic regular expressions, compiled per use. Returns 1 match, 0 no match,
// -1 after refusing a pattern that does not compile.
int try_regex(const char *pattern, const char *name) {
    regex_t re;
    // REG_NOSUB: only whether the name matches is needed, not where.
    int rc = regcomp(&re, pattern, REG_NOSUB);
    if (rc != 0) {
        char msg[256];
        regerror(rc, &re, msg, sizeof msg);
        errno = 0;
        reply(553, "%s: %s.", pattern, msg);
        return -1;
    }
    int hit = regexec(&re, name, 0, nullptr, 0) == 0;
    regfree(&re);
    return hit;
}

} // namespace

int fn_check(const char *path) {
    acl_entry *cur = nullptr;
    acl_entry *rule = nullptr;
    while (acl_entry *e = getaclentry("path-filter", &cur)) {
        // The first path-filter line naming "*" or one of the user's groups decides; a line
        // without arguments lets every name through, and one lacking a message or a first pattern
        // is skipped.
        if (!e->arg[0]) return 1;
        if (!e->arg[1] || !e->arg[2]) continue;
        if (std::strcmp(e->arg[0], "*") == 0 || session_in_group(e->arg[0])) {
            rule = e;
            break;
        }
    }
    if (!rule) return 1;
    const char *slash = std::strrchr(path, '/');
    // Only the last path component is matched.
    const char *name = slash ? slash + 1 : path;

    // The first pattern must match the name and each later one must not; any refusal shows the
    // line's message before the 553 reply, and a pattern that does not compile refuses the name.
    int hit = try_regex(rule->arg[2], name);
    if (hit < 0) return 0;
    if (!hit) {
        show_message(553, rule->arg[1]);
        stringreply(553, str::name_not_permitted, 0, path);
        return 0;
    }
    for (int i = 3; i < ACL_MAX_ARGS && rule->arg[i]; ++i) {
        hit = try_regex(rule->arg[i], name);
        if (hit < 0) return 0;
        if (hit) {
            show_message(553, rule->arg[1]);
            stringreply(553, str::name_forbidden, 0, path);
            return 0;
        }
    }
    return 1;
}
