// The owner totals of the current directory: who owns how much of it, from
// the regular files in it, rendered with the show_totals templates.
#include "files/totals.h"

#include "accounts/grp.h"
#include "accounts/passwd.h"
#include "accounts/userlock.h"
#include "accounts/userrec.h"
#include "accounts/usertext.h"
#include "process/config.h"
#include "process/util.h"
#include "process/wildcard.h"
#include "texts/cookie.h"
#include "texts/cookie_store.h"
#include "texts/message.h"
#include "wire/reply.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <vector>

namespace {

// Walks every ignore_type line through the shared cursor and checks each of its arguments in turn,
// so a file is skipped as soon as any pattern on any line matches its name.
bool ignored(const char *name) {
    acl_entry *cur = nullptr;
    while (acl_entry *e = getaclentry("ignore_type", &cur))
        for (int i = 0; i < ACL_MAX_ARGS && e->arg[i]; ++i)
            if (match(name, e->arg[i])) return true;
    return false;
}

template <class T> void slot(int n, const char *fmt, T value) {
    // snprintf cuts the text to the slot's size and always ends it with a NUL.
    snprintf(cc.s[n], sizeof cc.s[n], fmt, value);
}

} // namespace

int compare_totals(const totals_row& a, const totals_row& b) {
    // Negative means a sorts first: a with 10 bytes against b with 5 gives -1. Files decide only
    // when the byte counts are equal.
    if (a.bytes != b.bytes) return a.bytes > b.bytes ? -1 : 1;
    if (a.files != b.files) return a.files > b.files ? -1 : 1;
    return 0;
}

void show_bytes(int code, int max) {
    // Rows are taken as owners appear, so a large MAX costs nothing.
    std::vector<totals_row> rows;
    // A MAX of zero or less keeps no rows at all; the directory is still read, but nothing is
    // shown.
    size_t limit = max > 0 ? static_cast<size_t>(max) : 0;
    // The directory total is kept exact; a float sum would round large
    // directories to a wrong figure.
    uint64_t dir_bytes = 0;
    int32_t dir_files = 0;

    DIR *dir = opendir(".");
    if (!dir) return;
    while (dirent *e = readdir(dir)) {
        struct stat st;
        // stat follows symbolic links, so a link to a regular file is counted at its target's
        // size.
        if (stat(e->d_name, &st) != 0 || !S_ISREG(st.st_mode) || ignored(e->d_name)) continue;
        uint64_t size = static_cast<uint64_t>(st.st_size);
        ++dir_files;
        dir_bytes += size;
        const char *owner = getuser(st.st_uid);
        // Files of owners that are not users still count toward the directory totals, but get no
        // row.
        if (!isuser(owner)) continue;
        auto row = std::find_if(rows.begin(), rows.end(),
                                [owner](const totals_row& r) { return field(r.name) == std::string_view(owner).substr(0, sizeof r.name - 1); });
        if (row != rows.end()) {
            row->bytes += size;
            ++row->files;
        } else if (rows.size() < limit) {
            totals_row r{};
            set_field(r.name, owner);
            // The last two digits of a file's gid hold its download count.
            set_field(r.group, getgroup(static_cast<int>(st.st_gid / 100 * 100)));
            r.bytes = size;
            r.files = 1;
            rows.push_back(r);
        }
    }
    closedir(dir);

    template_line *cursor = nullptr;
    const char *body = getacookie("show_totals.body", &cursor);
    if (rows.empty() || !body) return;
    // A stable sort keeps owners who tie in the order they were first seen.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const totals_row& a, const totals_row& b) { return compare_totals(a, b) < 0; });
    uint64_t row_bytes = 0;
    for (const totals_row& r : rows) row_bytes += r.bytes;

    cc.count = 0;
    // Only the kept rows add to this sum, so it can be less than the directory total.
    slot(8, "%lu", static_cast<unsigned long>(row_bytes));
    slot(4, "%f", static_cast<double>(dir_bytes));
    commafmt(cc.s[0], sizeof cc.s[0], dir_bytes);
    slot(1, "%d", dir_files);
    show_text(code, "show_totals.head");
    for (const totals_row& r : rows) {
        // Rows are numbered from 1 for the body template.
        ++cc.count;
        slot(2, "%lu", static_cast<unsigned long>(r.bytes));
        set_field(cc.s[3], field(r.name));
        set_field(cc.s[7], field(r.group));
        commafmt(cc.s[5], sizeof cc.s[5], r.bytes);
        slot(6, "%d", r.files);
        char out[COOKIE_LINE_MAX];
        cookiefmt(code, body, out, nullptr);
        lreply(code, "%s", out);
    }
    show_text(code, "show_totals.foot");
}
