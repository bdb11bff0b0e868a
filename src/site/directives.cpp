// Line directives of site texts: a line that starts with one of these
// prefixes is replaced by a listing, a program's output or another text.
#include "site/directives.h"

#include "accounts/userrec.h"
#include "db/nukelog.h"
#include "db/oneliners.h"
#include "db/request.h"
#include "process/util.h"
#include "session/online.h"
#include "session/online_who.h"
#include "site/laston.h"
#include "site/newdirs.h"
#include "site/nukelist.h"
#include "site/onel.h"
#include "site/requests.h"
#include "site/toplist.h"
#include "texts/exec_cookie.h"
#include "texts/message.h"

#include <cstring>
#include <string>
#include <string_view>

namespace {

// How much of the line after the prefix match_directive hands to the directive as its argument.
enum class arg_kind {
    none,      // nothing behind the prefix is used
    rest,      // the rest of the line
    two_chars, // at most the next two characters (a row count)
    new_dirs,  // two characters, and the path from the line's first '/' or '.'
};

// run gets that argument and the whole line; counts decides whether run's return value reaches the
// caller in the result or is replaced by 0.
struct directive {
    const char *prefix;
    arg_kind arg;
    int (*run)(int code, const char *arg, const char *line);
    bool counts;
};

// kind picks the list site_stats builds; the result is always 0.
int top_list(int code, int kind, const char *rest) {
    site_stats(code, kind, rest);
    return 0;
}

// "%=" flags "/" path: shown when the session user holds one of the flags.
int show_flag_equal(int code, const char *text, const char *) {
    // text is what follows "%=": up to 50 flag letters before the first slash, then the path,
    // passed with its slash. For example, "AB/x.msg" shows "/x.msg" to a user with flag A or B,
    // and a text with no letters or no slash shows nothing.
    const char *slash = strchr(text, '/');
    if (!slash || slash == text) return 0;
    std::string_view letters(text, std::min<size_t>(static_cast<size_t>(slash - text), 50));
    for (char c : letters)
        if (strchr(uf.flags, c)) return show_message(code, slash);
    return 0;
}

// "%@" group, one blank, path: shown to members of the group.
int show_group_equal(int code, const char *text, const char *) {
    const char *blank = strchr(text, ' ');
    // The group name runs to the first blank (the whole text when there is none) and is cut to 50
    // characters; the path after it loses blanks and tabs at both ends.
    std::string name(text, blank ? static_cast<size_t>(blank - text) : strlen(text));
    if (name.size() > 50) name.resize(50);
    std::string path = blank ? blank + 1 : "";
    size_t b = path.find_first_not_of(" \t"), e = path.find_last_not_of(" \t");
    path = b == std::string::npos ? "" : path.substr(b, e - b + 1);
    if (name.empty()) return 0;
    // The first match in either the group list or the private group list shows the file once.
    for (int i = 0; i < MAX_GROUPS; ++i)
        if (field(uf.groups[i]) == name || field(uf.private_groups[i]) == name)
            return show_message(code, path.c_str());
    return 0;
}

// A macro, because run is a plain function pointer: a lambda converts to one only when it captures
// nothing, so kind is written into its body rather than captured.
#define TOP(prefix, kind) \
    {prefix, arg_kind::rest, [](int c, const char *a, const char *) { return top_list(c, kind, a); }, false}

// match_directive takes the first entry whose prefix starts the line, so a prefix that begins
// another prefix must be listed after it.
const directive kDirectives[] = {
    {"%REQS", arg_kind::none, [](int c, const char *, const char *) { return show_requests(c); }, true},
    {"%ONEL", arg_kind::none, [](int c, const char *, const char *) { return show_oneliners(c); }, true},
    {"%LASTON", arg_kind::none, [](int c, const char *, const char *) { return show_lastonline(c, ""); }, true},
    TOP("%WEEKUP", 1),
    TOP("%WEEKDN", 2),
    TOP("%DAYUP", 5),
    TOP("%DAYDN", 6),
    TOP("%MONTHUP", 7),
    TOP("%MONTHDN", 8),
    TOP("%ALLUP", 3),
    TOP("%ALLDN", 4),
    TOP("%GALLTOP", 9),
    TOP("%GWKTOP", 10),
    TOP("%GWKDOWN", 12),
    TOP("%GALLDOWN", 13),
    TOP("%NUKETOP", 11),
    {"%NUKES", arg_kind::two_chars, [](int c, const char *a, const char *) { return list_nukes(c, a), 0; }, false},
    {"%UNNUKES", arg_kind::two_chars, [](int c, const char *a, const char *) { return list_unnukes(c, a), 0; },
     false},
    {"%EXEC", arg_kind::rest, [](int c, const char *a, const char *) { return exec_cookie(c, a), 0; }, false},
    {"%WHO", arg_kind::none, [](int c, const char *, const char *) { return who(c, 2), 0; }, false},
    {"%NEW", arg_kind::new_dirs,
     [](int c, const char *count, const char *line) {
         // The path comes from the whole line at its first '/' or '.', not from the argument:
         // "%NEW10 /incoming" gives count "10" and path "/incoming". With neither character the
         // path is empty.
         const char *path = line + strcspn(line, "/.");
         show_newx(c, path, count);
         return 0;
     },
     false},
    {"%=", arg_kind::rest, show_flag_equal, true},
    {"%!", arg_kind::rest, [](int c, const char *a, const char *) { return show_file(c, a); }, true},
    {"%@", arg_kind::rest, show_group_equal, true},
};

} // namespace

// Returns the table's own prefix pointer, which run_directive finds again by comparing addresses.
const char *match_directive(const char *line, std::string &arg) {
    if (line[0] != '%') return nullptr;
    for (const directive &d : kDirectives) {
        size_t n = strlen(d.prefix);
        if (strncmp(line, d.prefix, n) != 0) continue;
        const char *rest = line + n;
        switch (d.arg) {
        case arg_kind::none: arg.clear(); break;
        case arg_kind::rest: arg = rest; break;
        case arg_kind::two_chars:
        // strnlen stops at two characters or at the line's end: "%NUKES5" passes "5".
        case arg_kind::new_dirs: arg.assign(rest, strnlen(rest, 2)); break;
        }
        return d.prefix;
    }
    return nullptr;
}

directive_result run_directive(int code, const char *line) {
    std::string arg;
    const char *prefix = match_directive(line, arg);
    if (!prefix) return {false, 0};
    for (const directive &d : kDirectives) {
        if (d.prefix != prefix) continue;
        int r = d.run(code, arg.c_str(), line);
        // Handled; the number is kept only for entries marked counts.
        return {true, d.counts ? r : 0};
    }
    return {false, 0};
}

namespace {
// Site texts show these directives (texts/message.h).
const bool s_directives_installed = (set_directive_runner(run_directive), true);
} // namespace
