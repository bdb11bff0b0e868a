// What is new on the site, from the directory log: SITE NEW and SITE
// SEARCH. These read the dirlog without the site lock and without the offset
// cache; a record torn by a concurrent writer is at worst shown once with its
// old values.
#include "site/newdirs.h"

#include "accounts/membership.h"
#include "accounts/passwd.h"
#include "accounts/userrec.h"
#include "accounts/usertext.h"
#include "db/dirlog.h"
#include "db/dirlog_cache.h"
#include "db/recordfile.h"
#include "process/globals.h"
#include "process/log.h"
#include "process/realpath.h"
#include "process/strnames.h"
#include "process/util.h"
#include "texts/cookie.h"
#include "texts/display.h"
#include "texts/message.h"
#include "wire/reply.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <strings.h>
#include <vector>

namespace {

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// Whether hay holds the already lower-cased word, comparing without case,
// without a lower-cased copy of every directory name the walk passes.
// A search word, lower-cased, with the capital of its first letter.
struct search_word {
    std::string text;
    char first_up;
};

bool contains_lowered(std::string_view hay, const search_word& w) {
    std::string_view word = w.text;
    if (word.empty()) return true;
    if (word.size() > hay.size()) return false;
    const char *end = hay.data() + (hay.size() - word.size() + 1); // where a match may start
    // memchr finds the candidates for the first letter in either case.
    for (char c : {word[0], w.first_up}) {
        for (const char *p = hay.data(); p < end; ++p) {
            p = static_cast<const char *>(memchr(p, c, static_cast<size_t>(end - p)));
            if (!p) break;
            if (strncasecmp(p + 1, word.data() + 1, word.size() - 1) == 0) return true;
        }
        if (w.first_up == word[0]) break;
    }
    return false;
}

// Texts that reach the client through the colour-code expander keep their
// own "!" characters.
std::string literal(const std::string& s) {
    std::string out;
    for (char c : s) {
        out += c;
        if (c == '!') out += '!';
    }
    return out;
}

} // namespace

void show_newx(int code, const char *where, const char *count) {
    std::string prefix;
    if (!where) {
        // Below the home only: the bare home text would also admit /site2
        // for the home /site.
        prefix = home;
        if (prefix.empty() || prefix.back() != '/') prefix += '/';
    } else if (strcmp(where, ".") == 0) {
        prefix = currentdir;
        if (prefix.empty() || prefix.back() != '/') prefix += '/';
    } else {
        prefix = where;
    }
    int rows = listing_rows(count);

    record_reader<dirlog_rec> log(dirlog_path());
    if (!log.ok()) return;
    gpath_rules hidden;
    cc.count = 1;
    if (prefix.size() > sizeof(dirlog_rec::dirname)) return; // no name is that long
    log.backward([&](size_t, const dirlog_rec& r) {
        if (cc.count > rows) return false;
        if (!shown_status(r)) return true;
        // Bounded by the prefix, no longer than the field: a name that
        // ends first differs at its NUL.
        if (strncasecmp(r.dirname, prefix.c_str(), prefix.size()) != 0) return true;
        std::string_view name = field(r.dirname);
        if (!hidden.visible(name)) return true;
        // Names are other users' choice: shown, never obeyed.
        std::string dir = printable(name);
        set_cc_slot(0, dir);
        set_cc_slot(1, last_part(dir));
        char size[64];
        if (r.files) snprintf(size, sizeof size, "%3dF%7.7s", r.files, dirlog_size_text(r.bytes).c_str());
        else snprintf(size, sizeof size, "   =Empty= ");
        set_cc_slot(2, size);
        set_cc_slot(3, getuser(r.uid));
        set_cc_slot(4, hms_format(r.time));
        show_template(code, "new.body");
        ++cc.count;
        return true;
    });
}

void slocate(int code, char *text) {
    std::string words_text(text, strnlen(text, 4096));
    std::vector<search_word> words;
    std::istringstream in(lower(words_text));
    for (std::string w; in >> w;)
        words.push_back({w, static_cast<char>(toupper(static_cast<unsigned char>(w[0])))});

    record_reader<dirlog_rec> log(dirlog_path());
    stringreply(code, str::newdirs_search_header, 1, words_text.c_str());
    gpath_rules hidden;
    int found = 0;
    // A site without a dirlog yet has nothing to find; the command still
    // gets its closing line.
    log.forward([&](size_t, const dirlog_rec& r) {
        if (!dirlog_keeps(r)) return true;
        std::string_view name = field(r.dirname);
        for (const auto& w : words)
            if (!contains_lowered(name, w)) return true;
        std::string dir(name);
        if (!hidden.visible(dir) || !check_home(dir.c_str())) return true;

        char state[256];
        if (r.status == dirlog_nuked) {
            snprintf(state, sizeof state, "!f*NUKED*");
        } else if (r.files) {
            std::string age = hms_format(r.time);
            snprintf(state, sizeof state, "!C(!E%dF!C/!E%.1fM!C/!E%s!C)", r.files,
                     static_cast<double>(r.bytes) / 1024000.0, trim(age.data()));
        } else {
            snprintf(state, sizeof state, "!b=Empty=");
        }
        ++found;
        stringreply(code, str::newdirs_line, 1, literal(printable(strip_homedir(dir.c_str()))).c_str(), state);
        return true;
    });
    stringreply(code, str::newdirs_found_count, 0, found);
}

