// Shared pieces of SITE CHANGE and SITE GRPCHANGE: number readers, the
// field list and the list and all-accounts forms.
#include "admin/changebatch.h"

#include "accounts/userrec.h"
#include "process/strnames.h"
#include "process/util.h"
#include "wire/reply.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <strings.h>
#include <sys/stat.h>

namespace {

// A name list longer than this is answered as malformed by change_list.
constexpr size_t max_list_names = 30;
constexpr size_t max_batch_text = 1023; // a change text as one command line carries it

} // namespace

bool read_any_unsigned(const char *s, uint64_t &out) {
    if (!s || !*s) return false;
    char *end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(s, &end, 0);
    // errno catches overflow (ERANGE), end == s catches a text with no digits, and *end catches
    // trailing characters.
    if (errno || end == s || *end) return false;
    out = v;
    return true;
}

bool read_any_signed(const char *s, int64_t &out) {
    if (!s || !*s) return false;
    char *end = nullptr;
    errno = 0;
    long long v = strtoll(s, &end, 0);
    if (errno || end == s || *end) return false;
    out = v;
    return true;
}

// Unlike the any-base readers, trailing text is accepted: "12kb" reads as 12. The number is always
// read in base 10.
bool read_decimal(const char *s, long long &out) {
    if (!s) return false;
    char *end = nullptr;
    errno = 0;
    long long v = strtoll(s, &end, 10);
    // No digits at all is no number: "x" must not read as 0.
    if (errno || end == s) return false;
    out = v;
    return true;
}

// Runs of blanks between words collapse to one, so "a   b" is stored as "a b".
std::string rest_value(char **rest) {
    std::string v;
    while (char *w = next_word(rest)) {
        v += w;
        v += ' ';
    }
    while (!v.empty() && v.back() == ' ') v.pop_back();
    return v;
}

void list_fields(int code, const std::vector<change_field> &fields) {
    stringreply(code, str::change_fields_header, 1);
    for (const change_field &f : fields) stringreply(code, str::change_field_line, 1, f.name, f.help);
}

int find_field(const std::vector<change_field> &fields, const char *name) {
    for (size_t i = 0; i < fields.size(); ++i)
        if (strcmp(fields[i].name, name) == 0) return static_cast<int>(i);
    return -1;
}

// Three answers are possible. A known field with no value gets one line with its name and help. An
// unknown name gets 417, the header, a blank line and the list. An empty value on an unknown name
// gets only the header and the list. The final reply ends the multi-line answer.
void field_refusal(int code, const std::vector<change_field> &fields, const char *name, bool empty) {
    int row = find_field(fields, name);
    if (empty && row >= 0) {
        stringreply(code, str::change_no_value, 0, fields[static_cast<size_t>(row)].name, fields[static_cast<size_t>(row)].help);
        return;
    }
    if (!empty) {
        stringreply(code, str::change_no_such_field, 1, name);
    }
    stringreply(code, str::change_fields_header, 1);
    if (!empty) lreply(code, "%s", "");
    for (const change_field &f : fields) stringreply(code, str::change_field_line, 1, f.name, f.help);
    reply(code, "%s", "");
}

int change_each(const std::vector<std::string> &names, const std::string &rest, change_fn one) {
    int changed = 0;
    for (const std::string &name : names) {
        std::string text = name + " " + rest;
        // The text is cut to what one command line carries, which may cut the value itself.
        if (text.size() > max_batch_text) text.resize(max_batch_text);
        // Each change runs quietly with code 200; only a result of 0 counts as changed.
        if (one(200, text.data(), 1) == 0) ++changed;
    }
    return changed;
}

int change_list(char *text, change_fn one, int malformed) {
    // The caller must pass a text that starts with "{ ".
    char *rest = text + 2; // past "{ "
    std::vector<std::string> names;
    bool closed = false;
    while (char *w = next_word(&rest)) {
        if (w[0] == '}') {
            closed = true;
            break;
        }
        // Reading stops at a 31st name, so closed stays false and the list is refused as
        // malformed.
        if (names.size() == max_list_names) break;
        names.emplace_back(w);
    }
    if (!closed) {
        stringreply(530, malformed, 0);
        return 1;
    }
    // next_word may leave rest null once the words run out.
    std::string tail = rest ? rest : "";
    bool any = false;
    // The names are run from the last to the first, each as a batch of one, so every name gets its
    // own changed or not-changed line.
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        bool ok = change_each({*it}, tail, one) == 1;
        stringreply(200, ok ? str::change_changed : str::change_not_changed, 1, it->c_str());
        any = any || ok;
    }
    stringreply(200, str::done, 0);
    return any ? 0 : 1;
}

bool account_names(const std::string &dir, std::vector<std::string> &names, bool templates) {
    // The unique_ptr closes the directory on every return.
    std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(dir.c_str()), closedir);
    if (!d) return false;
    while (struct dirent *de = readdir(d.get())) {
        std::string name = de->d_name;
        if (!templates && strncasecmp(name.c_str(), "default.", 8) == 0) continue;
        // The ".lock" suffix is matched without regard to case. "." and ".." are dropped by the
        // regular-file test.
        if (name.size() >= 5 && strcasecmp(name.c_str() + name.size() - 5, ".lock") == 0) continue;
        struct stat st;
        if (stat((dir + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        names.push_back(name);
    }
    return true;
}
