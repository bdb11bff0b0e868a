// Flag strings, access tokens and rights lines.
#include "accounts/rights.h"

#include "accounts/userrec.h"
#include "process/config.h"
#include "process/globals.h"
#include "process/util.h"
#include "process/wildcard.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

namespace {

// Room of the flags field of a user record, terminator excluded.
constexpr size_t flags_cap = sizeof(user_rec::flags) - 1;

// Checks all MAX_GROUPS slots; a slot that reads empty never matches, so an unused slot cannot
// match an empty name.
bool in_slots(const char (*slots)[16], std::string_view name) {
    for (int i = 0; i < MAX_GROUPS; ++i) {
        std::string_view slot = field(slots[i]);
        if (!slot.empty() && slot == name) return true;
    }
    return false;
}

// One access token against user u; `tok` has its "!" removed.
bool token_matches(const user_rec& u, std::string_view tok) {
    if (tok.empty()) return false;
    // The first character picks the kind of token and the rest, cut to 25 characters, is the name:
    // "=name" tests the groups and private groups, "-name" the user name, and "*" matches
    // everyone.
    std::string_view name = tok.substr(1, 25);
    switch (tok[0]) {
    case '=':
        return !name.empty() && (in_slots(u.groups, name) || in_slots(u.private_groups, name));
    case '-':
        return !name.empty() && name == field(u.name);
    case '*':
        return true;
    default:
        // Any other character is a flag letter, and it matches when the user holds any letter of
        // the same flag type.
        return has_type(u.flags, flag_type(static_cast<unsigned char>(tok[0]))) != 0;
    }
}

void replace_all(std::string &s, std::string_view what, std::string_view with) {
    // The search resumes after the inserted text, so a replacement that contains `what` is not
    // expanded again.
    for (size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + with.size()))
        s.replace(pos, what.size(), with);
}

} // namespace

int flag_type(int letter) {
    for (const flag_row &r : flag_table)
        if (r.letter == letter) return r.type;
    return -1;
}

int has_type(const char *flags, int type) {
    for (const char *p = flags; p && *p; ++p)
        if (flag_type(static_cast<unsigned char>(*p)) == type) return 1;
    return 0;
}

int has_flag(const char *flags, int letter) {
    // Letter 0 is refused here because strchr would otherwise find the terminator.
    return flags && letter && strchr(flags, letter) ? 1 : 0;
}

int add_flag(char *flags, int letter) {
    // Returns 1 only when the letter was really added; a duplicate, or a full field (flags_cap
    // letters), leaves the flags unchanged.
    if (has_flag(flags, letter)) return 0;
    size_t n = strlen(flags);
    if (n >= flags_cap) return 0;
    flags[n] = static_cast<char>(letter);
    flags[n + 1] = 0;
    return 1;
}

int remove_flag(char *flags, int letter) {
    if (!has_flag(flags, letter)) return 0;
    // Compacts in place and drops every copy of the letter.
    char *out = flags;
    for (const char *p = flags; *p; ++p)
        if (*p != letter) *out++ = *p;
    *out = 0;
    return 1;
}

// Letters before the first sign are ignored, lowercase is uppercased, and only A-Z and 1-9 are
// kept. For example, "x+ab-1" adds A and B and removes 1. The count is of real changes, and the
// flags end up sorted.
int change_flags(char *flags, const char *spec) {
    int changes = 0;
    int op = 0; // 1 add, -1 remove, 0 not yet chosen
    for (const char *p = spec; p && *p; ++p) {
        int c = toupper(static_cast<unsigned char>(*p));
        if (c == '+') { op = 1; continue; }
        if (c == '-') { op = -1; continue; }
        if (!op) continue;
        if (!((c >= 'A' && c <= 'Z') || (c >= '1' && c <= '9'))) continue;
        changes += op > 0 ? add_flag(flags, c) : remove_flag(flags, c);
    }
    std::sort(flags, flags + strlen(flags));
    return changes;
}

int access_allowed(const char *key, int first, acl_entry *entry) { return access_allowed_for(uf, key, first, entry); }

int access_allowed_for(const user_rec& u, const char *key, int first, acl_entry *entry) {
    acl_entry *cursor = nullptr;
    // Without an explicit entry, the first line of `key` is tested.
    if (!entry) entry = getaclentry(key, &cursor);
    if (!entry || first < 0) return 0;
    // At most index 49 is tested, and each token is read to 30 characters. When no token matches,
    // the result is 0. For example, with "!-name *" that user is refused and everyone else is let
    // in.
    for (int i = first; i < 50 && entry->arg[i]; ++i) {
        std::string_view tok(entry->arg[i], strnlen(entry->arg[i], 30));
        bool negated = !tok.empty() && tok[0] == '!';
        if (negated) tok.remove_prefix(1);
        if (token_matches(u, tok)) return negated ? 0 : 1;
    }
    return 0;
}

int rights_check(const char *key, const char *path, int mode) { return rights_check_for(uf, key, path, mode); }

int rights_check_for(const user_rec& u, const char *key, const char *path, int mode) {
    std::string tested(path, strnlen(path, KV_PATH_MAX));
    // Mode 2 tests the path as a directory ("/a/b" becomes "/a/b/"); mode 1 tests its parent
    // directory ("/a/b/f" becomes "/a/b/").
    if (mode == 2) {
        tested += '/';
    } else if (mode == 1) {
        size_t slash = tested.rfind('/');
        if (slash != std::string::npos) tested.resize(slash + 1);
    }
    std::string user(field(u.name));
    std::string group(field(u.groups[0]));
    acl_entry *cursor = nullptr;
    while (acl_entry *e = getaclentry(key, &cursor)) {
        // A line lacking a glob or a first token ends the search with a refusal.
        if (!e->arg[0] || !e->arg[1]) return 0;
        std::string glob = e->arg[0];
        replace_all(glob, "[:username:]", user);
        replace_all(glob, "[:groupname:]", group);
        // The first line whose glob matches decides, with its tokens tested from index 1.
        if (compare(glob.c_str(), tested.c_str(), 1)) return access_allowed_for(u, key, 1, e);
    }
    return 0;
}

int has_access_user(const char *key, const char *name) {
    acl_entry *cursor = nullptr;
    acl_entry *e = getaclentry(key, &cursor);
    if (!e || !name) return 0;
    // Only the first line of `key` counts, and only "*" and "-name" tokens can match; group and
    // flag tokens are passed over.
    for (int i = 0; i < 50 && e->arg[i]; ++i) {
        std::string_view tok(e->arg[i], strnlen(e->arg[i], 30));
        bool negated = !tok.empty() && tok[0] == '!';
        if (negated) tok.remove_prefix(1);
        if (tok.empty()) continue;
        bool hit = tok[0] == '*' ||
                   (tok[0] == '-' && tok.size() > 1 && tok.substr(1, 25) == std::string_view(name));
        if (hit) return negated ? 0 : 1;
    }
    return 0;
}

int in_master_line(const char *name) {
    acl_entry *cursor = nullptr;
    acl_entry *e = getaclentry("master", &cursor);
    for (int i = 0; e && name && i < ACL_MAX_ARGS && e->arg[i]; ++i)
        if (strcmp(e->arg[i], name) == 0) return 1;
    return 0;
}
