// The group line codec, the long-line writer and reader, and the in-memory
// line list with its lock (shared with the passwd file, sitelist.h).
#include "accounts/grp.h"

#include "accounts/sitelist.h"
#include "process/globals.h"
#include "process/signals.h"
#include "process/util.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <unistd.h>

namespace {

// Each piece of a broken line is exactly the limit long: a 20000-character line is written as
// 8189, 8188 and 3623 characters, joined by backslash-newline.
constexpr size_t first_break = 8189; // characters before the first backslash-newline
constexpr size_t next_break = 8188;  // and between the later ones
// Both parse_line and sgetgrent look at no more than this many characters of a line.
constexpr size_t parse_max = 32767;  // characters of a line the parser looks at

site_list<gr_entry, &gr_entry::gr_name> grf;

bool parse_line(std::string_view line, gr_entry &e) {
    line = line.substr(0, parse_max);
    std::string f[4];
    int seps = split_fields(line, f, 4);
    // split_fields gives the number of separators: three are needed, and a gid. "staff:desc:100:"
    // parses with count 0; a non-numeric gid reads as 0 through atoi.
    if (seps < 3 || f[2].empty()) return false;
    e.gr_name = f[0];
    e.gr_passwd = f[1];
    e.gr_gid = atoi(f[2].c_str());
    e.gr_count = atoi(f[3].c_str());
    return true;
}

// A whole line as the file holds it, long lines broken.
std::string written(const std::string &line) { return fputsx_text(line); }

} // namespace

std::string fputsx_text(const std::string &text) {
    std::string out;
    size_t run = 0, limit = first_break;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\n') {
            // A newline ends the logical line, so the next one starts again with the first, longer
            // limit; a line of exactly 8189 characters followed by its newline is not broken.
            run = 0;
            limit = first_break;
        } else if (run == limit) {
            out += "\\\n";
            run = 0;
            limit = next_break;
        }
        out += c;
        if (c != '\n') ++run;
    }
    return out;
}

int fputsx(const std::string &text, FILE *stream) {
    std::string out = fputsx_text(text);
    return fwrite(out.data(), 1, out.size(), stream) == out.size() ? 0 : -1;
}

bool fgetsx(FILE *stream, std::string &line) {
    line.clear();
    bool any = false;
    int c;
    while ((c = getc(stream)) != EOF) {
        any = true;
        if (c != '\n') {
            line += static_cast<char>(c);
            continue;
        }
        // A backslash right before a newline joins the next physical line to this one.
        if (line.empty() || line.back() != '\\') return true;
        line.pop_back(); // a continued line: drop backslash and newline
    }
    // At the end of the stream a last line without a newline is still returned; false only when
    // nothing was read.
    return any;
}

gr_entry *sgetgrent(const char *line) {
    static gr_entry e;
    if (!line) return nullptr;
    std::string_view l(line, strnlen(line, parse_max));
    // A trailing newline is dropped before parsing.
    if (!l.empty() && l.back() == '\n') l.remove_suffix(1);
    return parse_line(l, e) ? &e : nullptr;
}

std::string format_grent(const gr_entry &e) {
    std::string s = e.gr_name + ":" + e.gr_passwd + ":" + std::to_string(e.gr_gid) + ":";
    // A zero count leaves the fourth field empty, which parse_line reads back as 0.
    if (e.gr_count) s += std::to_string(e.gr_count);
    return s + "\n";
}

int putgrent(const gr_entry *e, FILE *stream) { return e && stream ? fputsx(format_grent(*e), stream) : -1; }

int gr_lock() { return grf.lock(grp_path); }

int gr_unlock() { return grf.unlock(grp_path); }

int gr_open(int mode) {
    // Writing needs the lock taken with gr_lock first.
    if (grf.is_open() || (mode != 0 && mode != 2) || (mode == 2 && !grf.held())) {
        errno = EINVAL;
        return 0;
    }
    return grf.open(grp_path, mode, fgetsx, parse_line);
}

bool gr_is_open() { return grf.is_open(); }

int gr_close() { return grf.close(grp_path, format_grent, written); }

const gr_entry *gr_locate(char *name) {
    if (!grf.is_open() || !name) {
        errno = EINVAL;
        return nullptr;
    }
    const gr_entry *e = grf.locate([&](const gr_entry &x) { return strcasecmp(x.gr_name.c_str(), name) == 0; });
    // Equal without case means equal length: the spelling fits.
    if (e) memcpy(name, e->gr_name.c_str(), e->gr_name.size());
    return e;
}

int gr_update(const gr_entry *e) {
    if (!e || e->gr_name.empty() || !site_field_ok(e->gr_name) || !site_field_ok(e->gr_passwd)) {
        errno = EINVAL;
        return 0;
    }
    return grf.update(*e);
}

int gr_remove(const char *name) { return grf.remove(name); }

int gr_rename(const char *old, const char *name) {
    if (!grf.is_open() || grf.mode() != 2 || !old || !name || !*name || !site_field_ok(name)) {
        errno = EINVAL;
        return 0;
    }
    // Unlike gr_locate, the old name must match exactly, case included.
    gr_entry *e = grf.locate([&](const gr_entry &x) { return x.gr_name == old; });
    if (!e) return 0;
    e->gr_name = name;
    // update finds the same entry under its new name and marks it changed.
    return grf.update(*e);
}

int gr_rewind() { return grf.rewind(); }

const gr_entry *gr_next() {
    if (!grf.is_open()) {
        errno = EINVAL;
        return nullptr;
    }
    return grf.next();
}

std::vector<const gr_entry *> gr_entries() { return grf.entries(); }

char *getgroup(int gid) {
    static char buf[64];
    // A list opened here stays open for later calls.
    if (grf.is_open() || gr_open(0)) {
        for (const gr_entry *e : gr_entries()) {
            if (e->gr_gid == gid) {
                kv_strncpy(buf, e->gr_name.c_str(), sizeof buf);
                return buf;
            }
        }
    }
    // Fallback: gid 100 becomes "100" padded with spaces to eight columns. The static buffer is
    // overwritten by the next call.
    snprintf(buf, sizeof buf, "%-8u", static_cast<unsigned>(gid));
    return buf;
}
