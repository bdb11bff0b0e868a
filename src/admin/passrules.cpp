// The secure_pass rules for new passwords.
#include "admin/passrules.h"

#include "accounts/password.h"
#include "accounts/rights.h"
#include "process/config.h"
#include "process/strnames.h"
#include "process/util.h"
#include "session/access.h"
#include "wire/reply.h"

#include <cstring>

std::string errmsgs[MAX_ERRMSGS];

namespace {

struct char_counts {
    int upper = 0, lower = 0, digit = 0, other = 0, length = 0;
};

// Pattern counting: "." asks for length only; passwords count it as other.
char_counts count(const char *s, bool pattern) {
    // For the pattern "Aa1.", this counts upper 1, lower 1, digit 1, other 0 and length 4.
    char_counts c;
    for (; *s; ++s, ++c.length) {
        if (*s >= 'A' && *s <= 'Z') ++c.upper;
        else if (*s >= 'a' && *s <= 'z') ++c.lower;
        else if (*s >= '0' && *s <= '9') ++c.digit;
        else if (!(pattern && *s == '.')) ++c.other;
    }
    return c;
}

const char *plural(int n) { return n == 1 ? "" : "s"; }

} // namespace

std::string secure_pass(const char *password, const acl_entry *line) {
    // With no line, or a line without a pattern, the password passes.
    if (!line || !line->arg[0]) return "";
    char_counts p = count(line->arg[0], true);
    std::string text = strprintf("%d capital letter%s, %d lowercase letter%s, %d digit%s, %d other%s, %d length.",
                                 p.upper, plural(p.upper), p.lower, plural(p.lower), p.digit,
                                 plural(p.digit), p.other, plural(p.other), p.length);
    char_counts w = count(password, false);
    // Each class needs at least the pattern's count. The pattern "AA.." therefore asks for length
    // 4 with two capitals, so "ABcd" passes and "Abcd" fails.
    if (w.length < p.length || w.upper < p.upper || w.lower < p.lower || w.digit < p.digit ||
        w.other < p.other)
        return text;
    return "";
}

int pass_rules_ok(const char *password) {
    for (std::string &m : errmsgs) m.clear();
    int stored = 0;
    bool applied = false;
    acl_entry *cursor = nullptr;
    while (acl_entry *e = getaclentry("secure_pass", &cursor)) {
        // The first entry that lacks either argument ends the scan, and later entries are never
        // read.
        if (!e->arg[0] || !e->arg[1]) break;
        if (!has_access("secure_pass", 1, 1, e)) continue;
        applied = true;
        std::string fail = secure_pass(password, e);
        // Passing any one applying rule is enough. Texts of rules that failed earlier stay in
        // errmsgs.
        if (fail.empty()) return 1;
        // Failures beyond MAX_ERRMSGS are judged but their texts are dropped.
        if (stored < MAX_ERRMSGS) errmsgs[stored++] = fail;
    }
    // When no rule applies to the session user, every password is accepted.
    return applied ? 0 : 1;
}

void cut_new_password(int code, char *password) {
    // A password of exactly PW_MAX_LEN characters is left as it is.
    if (strlen(password) <= PW_MAX_LEN) return;
    password[PW_MAX_LEN] = 0;
    stringreply(code, str::password_shortened, 1, PW_MAX_LEN);
}

void rules_refusal(int code) {
    stringreply(code, str::password_rules_header, 1);
    // Output stops at the first empty text, which is why the texts are stored from index 0 without
    // gaps.
    for (int i = 0; i < MAX_ERRMSGS && !errmsgs[i].empty(); ++i)
        lreply(code, i == 0 ? "%s" : "OR %s", errmsgs[i].c_str());
    for (std::string &m : errmsgs) m.clear();
}
