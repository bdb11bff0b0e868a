// Text form of a group account file: the reader applies keyword lines to
// gf, the writer composes the four lines in a fixed order.
#include "accounts/groupfile.h"

#include "accounts/acctfile.h"
#include "accounts/grouprec.h"
#include "accounts/userfile.h"
#include "accounts/userrec.h"
#include "accounts/usertext.h"
#include "process/globals.h"
#include "process/util.h"

#include <cstdlib>
#include <cstring>
#include <vector>

// The record that load_groupfile resets and fills and that groupfile_parseval writes into; each
// load replaces the previous group's values.
group_rec gf;

namespace {

void reset(group_rec &g, const char *name) {
    g = group_rec{};
    // A file without a SLOTS line leaves slots at -1, unlimited, while the other counters stay 0.
    g.slots = -1;
    kv_strncpy(g.name, name ? name : "", sizeof g.name);
}

} // namespace

void groupfile_parseval(char **words, int nwords) {
    if (nwords < 1) return;
    // A missing word leaves the field as it was; a present one is read as decimal and cast to the
    // field's own type.
    auto num = [&](int i, auto &dst) {
        if (i < nwords) dst = static_cast<std::remove_reference_t<decltype(dst)>>(strtol(words[i], nullptr, 10));
    };
    if (!strcmp(words[0], "SLOTS")) {
        num(1, gf.slots);
        num(2, gf.leech_slots);
        num(3, gf.allotment_slots);
        // 64 bits, so that every size the writer emits reads back.
        if (nwords > 4) gf.max_allotment_size = strtoull(words[4], nullptr, 10);
    } else if (!strcmp(words[0], "SIMULT")) {
        num(1, gf.max_logins);
    }
}

std::string format_groupfile(const group_rec &g) {
    std::string_view comment = field(g.comment);
    // The reader stores the GROUP text as the comment, so a record with an empty comment reads
    // back with its name as comment.
    std::string t = strprintf("GROUP %s\n", line_safe(comment.empty() ? field(g.name) : comment).c_str());
    t += strprintf("SLOTS %d %d %d %lu\n", g.slots, g.leech_slots, g.allotment_slots,
                   static_cast<unsigned long>(g.max_allotment_size));
    t += strprintf("GROUPNFO %s\n", line_safe(field(g.description)).c_str());
    t += strprintf("SIMULT %d\n", g.max_logins);
    return t;
}

int load_groupfile(const char *name) {
    reset(gf, name);
    // Refused before any path is built, so a name cannot lead out of the groups directory.
    if (!*gf.name || strchr(gf.name, '/')) return 1;
    std::string text;
    if (acct_read(std::string(datapath) + "/groups/" + gf.name, "Groupfile", gf.name, text)) return 1;
    acct_lines(text, [](const std::string &keyword, std::string &line, const std::string &rest) {
        if (keyword == "GROUP") {
            acct_text(gf.comment, rest);
        } else if (keyword == "GROUPNFO") {
            acct_text(gf.description, rest);
        } else {
            // At most seven words: the keyword and six values. GROUP and GROUPNFO instead keep the
            // rest of the line whole, spaces included.
            std::vector<char *> words = acct_words(line, 7);
            groupfile_parseval(words.data(), static_cast<int>(words.size()));
        }
    });
    return 0;
}
