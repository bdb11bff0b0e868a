// X-DUPE: the files of the target directory that a client may skip, sent
// before a dupe refusal in the form the session asked for with SITE XDUPE.
#include "transfer/xdupe.h"

#include "accounts/price.h"
#include "db/dupe.h"
#include "db/dupefile.h"
#include "process/config.h"
#include "process/strnames.h"
#include "process/util.h"
#include "process/wildcard.h"
#include "texts/display.h"
#include "wire/reply.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

// Set only by set_xdupemode, to 0 through 4, and read by show_xdupe and refuse_dupe to pick the
// form of the X-DUPE lines.
int send_xdupe = 0;

// Without any xdupe line, only the built-in patterns count; otherwise the lines are read in order,
// and a line with no arguments ends the search with 0.
int check_xdupe(const char *name) {
    acl_entry *cursor = nullptr;
    acl_entry *e = getaclentry("xdupe", &cursor);
    if (!e) {
        for (const char *g : {"*.zip", "*.[Rr][0-9][0-9]", "*.[Rr][Aa][Rr]", "*.[mM][pP][3]"})
            if (match(name, g)) return 1;
        return 0;
    }
    for (; e; e = getaclentry("xdupe", &cursor)) {
        if (!e->arg[0]) return 0;
        for (int i = 0; i < ACL_MAX_ARGS && e->arg[i]; ++i)
            if (match(name, e->arg[i])) return 1;
    }
    return 0;
}

// Modes 2 and 3 give one name per line; mode 1 wraps lines at 75 characters; mode 4 keeps a single
// line of up to 1020 and drops the names that no longer fit.
std::vector<std::string> xdupe_lines(const std::vector<std::string>& names, int mode) {
    std::vector<std::string> out;
    const std::string head = "X-DUPE:";
    if (mode == 2 || mode == 3) {
        for (const auto& n : names) out.push_back("X-DUPE: " + n);
        return out;
    }
    if (mode != 1 && mode != 4) return out;
    std::string line = head;
    for (const auto& n : names) {
        // Mode 1 example: "X-DUPE: a" is 9 characters, so a next name of 70 gives 9+1+70=80, over
        // 75, and starts a new line.
        if (line.size() + 1 + n.size() > (mode == 1 ? 75u : 1020u)) {
            if (mode == 4) continue;
            if (line.size() > head.size()) out.push_back(line);
            line = head;
        }
        line += " " + n;
    }
    // "X-DUPE:" alone is 7 characters, so 8 or more means the line holds at least one name.
    if (line.size() >= 8) out.push_back(line);
    return out;
}

void show_xdupe(const char *path, int code) {
    std::string dir(path);
    size_t slash = dir.rfind('/');
    // "a.zip" lists ".", and "/a.zip" lists "/".
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(dir.c_str()), closedir);
    if (!d) {
        lreply_always(code, "%s", "local system error: opendir()");
        return;
    }
    std::vector<std::string> names;
    while (dirent *e = readdir(d.get())) {
        if (!check_xdupe(e->d_name)) continue;
        std::string full = dir + "/" + e->d_name;
        if (full.size() > 4094) continue;
        struct stat st;
        // Only regular, non-empty files are offered; anything that cannot be stat'ed is skipped.
        if (stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1) continue;
        names.emplace_back(e->d_name);
    }
    for (const auto& l : xdupe_lines(names, send_xdupe)) lreply_always(code, "%s", l.c_str());
}

void get_xdupemode() {
    if (send_xdupe == 0) stringreply(200, str::xdupe_off_shown, 0);
    else stringreply(200, str::xdupe_mode_shown, 0, send_xdupe);
}

void set_xdupemode(char *text) {
    int n = atoi(text);
    if (n == 0) {
        send_xdupe = 0;
        stringreply(200, str::xdupe_turned_off, 0);
        return;
    }
    // Any other non-zero value becomes mode 3; text that atoi reads as 0 turns X-DUPE off.
    send_xdupe = n >= 1 && n <= 4 ? n : 3;
    stringreply(200, str::xdupe_mode_set, 0, send_xdupe);
}

namespace {

void refuse_dupe(const char *path, const char *name, const dupefile_rec& hit) {
    // The X-DUPE lines go first, as continuation lines of the same 553 reply.
    if (send_xdupe) show_xdupe(path, 553);
    std::string uploader(field(hit.uploader));
    stringreply(553, str::dupe_found, 1, name);
    stringreply(553, str::dupe_uploaded_by, 0, uploader.c_str(), hms_format(hit.time));
}

} // namespace

int check_dupe(const char *path) {
    dupe_window w;
    if (!dupe_settings(&w)) return 0;
    const char *name = last_component(path);
    if (ignored_type(name)) return 0;
    dupefile_rec hit;
    // A settings lookup that fails, an ignored type or no hit inside the window all let the upload
    // go on.
    if (!dupechk(name, w.cutoff, w.nocase, &hit)) return 0;
    refuse_dupe(path, name, hit);
    return 1;
}

int claim_upload_dupe(const char *path) {
    dupefile_rec hit;
    int added = claim_dupe(path, &hit);
    // A negative result means another upload's record won the name, so this upload's file is
    // removed before the refusal is sent.
    if (added >= 0) return added;
    unlink_paid(AT_FDCWD, path);
    refuse_dupe(path, last_component(path), hit);
    return -1;
}
