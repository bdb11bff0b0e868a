// Line layouts of the lister: the long format adapted to the site (download
// counts in the group id, directory sizes), one name per line, columns, and
// the ANSI colours.
#include "accounts/grp.h"
#include "accounts/passwd.h"
#include "files/ls.h"
#include "files/ls_internal.h"
#include "files/lsfields.h"
#include "process/config.h"
#include "process/globals.h"
#include "process/util.h"
#include "session/login.h"

#include <algorithm>
#include <cstring>
#include <sys/sysmacros.h>

namespace lsi {

namespace {

constexpr const char *kReset = "\x1b[0m";
constexpr size_t kLineWidth = 80;
// The count is the listing's lines member, which all three layouts share, so the control
// connection is looked at every 256 lines whichever layout produced them.
constexpr size_t kPollEvery = 256; // lines between looks at the control connection

// The file type picks the code; a link gets one code when its target exists and another when it
// dangles, and a regular or other file is coloured only when any execute bit is set.
const char *colour_of(mode_t mode, bool link_ok) {
    switch (mode & S_IFMT) {
    case S_IFDIR: return "01;34";
    case S_IFLNK: return link_ok ? "01;36" : "01;31";
    case S_IFIFO: return "33";
    case S_IFSOCK: return "01;35";
    case S_IFBLK: return "01;33";
    case S_IFCHR: return "01;33";
    }
    return (mode & (S_IXUSR | S_IXGRP | S_IXOTH)) ? "01;32" : "0";
}

} // namespace

// Only the first use_dir_size line is read; its arguments from the second on are byte prefixes, so
// "/site/a" also covers "/site/ab".
bool dir_size_applies(const std::string& dir) {
    if (!use_dir_size) return false;
    acl_entry *cur = nullptr;
    acl_entry *e = getaclentry("use_dir_size", &cur);
    if (!e) return false;
    for (int i = 1; i < ACL_MAX_ARGS && e->arg[i]; ++i)
        if (dir.compare(0, strlen(e->arg[i]), e->arg[i]) == 0) return true;
    return false;
}

// With of_target true (long format), a link is classed by its target and a dangling one gets
// nothing; with false (short layouts), the link itself is marked '@'. Entries without stat data
// get no indicator.
char listing::indicator(const entry& e, bool of_target) const {
    if (!o.indicators || !e.have_stat) return 0;
    mode_t mode = e.st.st_mode;
    if (of_target && S_ISLNK(mode)) {
        if (!e.link_ok) return 0;
        mode = e.link_mode;
    }
    switch (mode & S_IFMT) {
    case S_IFDIR: return '/';
    case S_IFLNK: return '@';
    case S_IFIFO: return '|';
    case S_IFSOCK: return '=';
    case S_IFREG: return (mode & (S_IXUSR | S_IXGRP | S_IXOTH)) ? '*' : 0;
    }
    return 0;
}

// The name, coloured by its type when colours are on.
std::string listing::shown_name(const entry& e) {
    // The name goes through printable before colouring, and an entry without stat data gets the
    // plain code.
    std::string name = printable(e.name);
    if (!o.colour) return name;
    const char *c = e.have_stat ? colour_of(e.st.st_mode, e.link_ok) : "0";
    return std::string("\x1b[") + c + "m" + name + kReset;
}

const std::string& listing::user_name(unsigned uid) {
    auto it = user_names.find(uid);
    // Each uid is looked up once per listing; std::map nodes stay put on insertion, so the
    // returned reference remains valid as more names are cached.
    if (it == user_names.end()) it = user_names.emplace(uid, getuser(uid)).first;
    return it->second;
}

const std::string& listing::group_name(unsigned gid) {
    auto it = group_names.find(gid);
    if (it == group_names.end()) it = group_names.emplace(gid, getgroup(static_cast<int>(gid))).first;
    return it->second;
}

std::string listing::long_line(const entry& e, const std::string& dir) {
    const struct stat& st = e.st;
    std::string s;
    // The block count is right-aligned to block_width so that entries line up.
    if (o.blocks) s += strprintf("%*llu ", block_width, static_cast<unsigned long long>(e.blocks));
    char mode[11];
    filemodestring(&st, mode);
    s += mode;
    s += ' ';
    // The last two digits of a file's group id count its downloads.
    if (S_ISREG(st.st_mode) && o.colour && file_dl_count)
        s += strprintf("Dl:%-u ", static_cast<unsigned>(st.st_gid % 100));
    else
        s += strprintf("%3u ", static_cast<unsigned>(st.st_nlink));
    if (o.numeric) s += strprintf("%-8u ", static_cast<unsigned>(st.st_uid));
    else s += strprintf("%-8.8s ", user_name(st.st_uid).c_str());
    if (!o.no_group) {
        // The group column drops the two download digits: gid 1207 is shown as group 1200, whose
        // name is then looked up.
        unsigned gid = static_cast<unsigned>(st.st_gid - st.st_gid % 100);
        if (o.numeric) s += strprintf("%-8u ", gid);
        else s += strprintf("%-8.8s ", group_name(gid).c_str());
    }
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        s += strprintf("%3u, %3u ", major(st.st_rdev), minor(st.st_rdev));
    } else {
        unsigned long long size = static_cast<unsigned long long>(st.st_size);
        // Where the directory-size rule applies, a real directory (not a link to one) shows
        // count_dir_size of its files instead of its own st_size.
        if (dir_size_here && S_ISDIR(st.st_mode) && !e.is_link) size = count_dir_size(e.name.c_str(), dir.c_str());
        s += strprintf("%8llu ", size);
    }
    s += ls_time_text(entry_time(e, o.when).tv_sec, time(nullptr));
    s += ' ';
    s += shown_name(e);
    // A link is followed by its stored target, coloured by the target's type when it resolves and
    // plainly otherwise.
    if (S_ISLNK(st.st_mode)) {
        s += " -> ";
        std::string target = printable(e.link);
        if (o.colour) s += std::string("\x1b[") + (e.link_ok ? colour_of(e.link_mode, true) : "0") + "m" + target + kReset;
        else s += target;
    }
    if (char c = indicator(e, true)) s += c;
    s += "\r\n";
    return s;
}

void listing::one_per_line(const std::vector<entry>& v) {
    for (const entry& e : v) {
        // stop is checked before each line, so an answered ABOR or a lost output ends the listing
        // at once.
        if (stop) return;
        std::string s;
        if (o.blocks) s += strprintf("%*llu ", block_width, static_cast<unsigned long long>(e.blocks));
        s += shown_name(e);
        if (char c = indicator(e, false)) s += c;
        s += "\r\n";
        put(s);
        if (++lines % kPollEvery == 0) poll();
    }
}

// Column-major, as ls prints: with the widest entry at 18 each column is 20 wide, 80/20 gives 4
// columns, and 10 entries need 3 rows, so row 0 holds entries 0, 3, 6 and 9.
void listing::columns(const std::vector<entry>& v) {
    if (v.empty()) return;
    std::vector<size_t> width(v.size());
    size_t widest = 0;
    for (size_t i = 0; i < v.size(); ++i) {
        width[i] = printable(v[i].name).size() + (o.blocks ? static_cast<size_t>(block_width) + 1 : 0) +
                   (indicator(v[i], false) ? 1 : 0);
        widest = std::max(widest, width[i]);
    }
    size_t colw = widest + 2;
    size_t cols = std::max<size_t>(1, kLineWidth / colw);
    size_t rows = (v.size() + cols - 1) / cols;
    size_t tab = o.colour ? 0 : 8; // escape sequences would throw tab stops off
    for (size_t r = 0; r < rows && !stop; ++r) {
        std::string s;
        size_t pos = 0;
        for (size_t c = 0; c < cols; ++c) {
            size_t i = c * rows + r;
            if (i >= v.size()) break;
            const entry& e = v[i];
            if (o.blocks) s += strprintf("%*llu ", block_width, static_cast<unsigned long long>(e.blocks));
            s += shown_name(e);
            if (char ch = indicator(e, false)) s += ch;
            pos += width[i];
            // The last entry on a row gets no trailing padding.
            if (i + rows >= v.size()) break;
            size_t to = (c + 1) * colw;
            while (pos < to) {
                // A tab is used only when a tab stop lies beyond pos+1 and not past the column
                // start: from pos 13 to 20 that is one tab to 16, then four blanks.
                if (tab && to / tab > (pos + 1) / tab) {
                    s += '\t';
                    pos += tab - pos % tab;
                } else {
                    s += ' ';
                    ++pos;
                }
            }
        }
        s += "\r\n";
        put(s);
        if (++lines % kPollEvery == 0) poll();
    }
}

void listing::print(const std::vector<entry>& v, const std::string& dir) {
    switch (o.format) {
    case layout::long_:
        for (const entry& e : v) {
            if (stop) return;
            put(long_line(e, dir));
            if (++lines % kPollEvery == 0) poll();
        }
        break;
    case layout::one: one_per_line(v); break;
    case layout::columns: columns(v); break;
    }
}

} // namespace lsi
