// What is new on the site, from the directory log: SITE NEW and SITE
// SEARCH. These read the dirlog without the site lock and without the offset
// cache; a record torn by a concurrent writer is at worst shown once with its
// old values.
#include "site/newdirs.h"
#include "db/dirlog.h"
#include "texts/display.h"
#include "db/recordfile.h"

#include "accounts/passwd.h"
#include "accounts/userrec.h"
#include "texts/cookie.h"
#include "process/globals.h"
#include "process/log.h"
#include "process/realpath.h"
#include "wire/reply.h"
#include "process/util.h"
#include "accounts/usertext.h"
#include "accounts/membership.h"
#include "texts/message.h"

#include <cctype>
#include <cstdlib>
#include <sstream>
#include <strings.h>
#include <vector>
#include "db/dirlog_cache.h"

namespace {

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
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
    cc.count = 1;
    for (size_t i = log.count(); i-- > 0 && cc.count <= rows;) {
        dirlog_rec r;
        if (!log.read(i, &r)) break;
        if (!shown_status(r)) continue;
        std::string dir(field(r.dirname));
        if (!check_gpath(dir.c_str())) continue;
        if (strncasecmp(dir.c_str(), prefix.c_str(), prefix.size()) != 0) continue;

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
    }
}

void slocate(int code, char *text) {
    std::string words_text(text, strnlen(text, 4096));
    std::vector<std::string> words;
    std::istringstream in(lower(words_text));
    for (std::string w; in >> w;) words.push_back(w);

    record_reader<dirlog_rec> log(dirlog_path());
    stringreply(code, 259, 1, words_text.c_str());
    int found = 0;
    // A site without a dirlog yet has nothing to find; the command still
    // gets its closing line.
    for (size_t i = 0; i < log.count(); ++i) {
        dirlog_rec r;
        if (!log.read(i, &r)) break;
        std::string dir(field(r.dirname));
        if (!check_gpath(dir.c_str()) || !check_home(dir.c_str())) continue;
        std::string low = lower(dir);
        bool hit = true;
        for (const auto& w : words)
            if (low.find(w) == std::string::npos) hit = false;
        if (!hit) continue;

        char state[256];
        if (r.status == 1) {
            snprintf(state, sizeof state, "!f*NUKED*");
        } else if (r.files) {
            std::string age = hms_format(r.time);
            snprintf(state, sizeof state, "!C(!E%dF!C/!E%.1fM!C/!E%s!C)", r.files,
                     static_cast<double>(r.bytes) / 1024000.0, trim(age.data()));
        } else {
            snprintf(state, sizeof state, "!b=Empty=");
        }
        ++found;
        stringreply(code, 260, 1, literal(strip_homedir(dir.c_str())).c_str(), state);
    }
    stringreply(code, 261, 0, found);
}

