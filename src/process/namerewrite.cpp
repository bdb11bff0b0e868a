// Name rules for new files and directories. Sites use them to keep names
// tidy (blanks to underscores, one case, a capital first letter). Only the
// first line of a key counts, and for each character the first item that
// names it decides.
#include "process/namerewrite.h"

#include "process/config.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

namespace {

// The character's fate by the items of the line: 1 keep, 0 delete, -1 end
// the name here; *to receives a replacement.
int rule_for(const acl_entry *e, char c, char *to) {
    for (int i = 2; i < ACL_MAX_ARGS && e->arg[i]; ++i) {
        const char *item = e->arg[i];
        if (item[0] != c) continue;
        if (strcasecmp(item + 1, "NULL") == 0) return 0;
        if (item[1] == 0) return -1;
        *to = item[1];
        return 1;
    }
    *to = c;
    return 1;
}

} // namespace

void change_file_name(const char *key, char *path) {
    acl_entry *cursor = nullptr;
    const acl_entry *e = getaclentry(key, &cursor);
    if (!e || !e->arg[0]) return;

    char *slash = std::strrchr(path, '/');
    char *name = slash ? slash + 1 : path;
    std::string out;
    for (const char *p = name; *p; ++p) {
        char to;
        int fate = rule_for(e, *p, &to);
        if (fate < 0) break;
        if (fate == 0) continue;
        // A rule that makes a separator would turn the name into a path
        // outside the checks already made on it; the character stays.
        out += to == '/' ? *p : to;
    }
    if (const char *c = e->arg[1]) {
        if (strcasecmp(c, "upper") == 0)
            for (char& ch : out) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        else if (strcasecmp(c, "lower") == 0)
            for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    if (std::atoi(e->arg[0]) != 0 && !out.empty())
        out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
    if (out.empty() || out == "." || out == "..") return;
    // Items replace one character by one, so the name never grows.
    std::memcpy(name, out.c_str(), out.size() + 1);
}
