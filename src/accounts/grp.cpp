// The group line codec, the long-line writer and reader, and the in-memory
// line list with its lock.
//
// As with the passwd file, every line is kept, also lines that do not parse:
// a rewrite copies them back, so an edit never loses what someone else put
// into the file.
#include "accounts/grp.h"

#include "accounts/sitefile.h"
#include "core/globals.h"
#include "core/signals.h"
#include "core/util.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <list>
#include <strings.h>
#include <unistd.h>

namespace {

constexpr size_t first_break = 8189; // characters before the first backslash-newline
constexpr size_t next_break = 8188;  // and between the later ones
constexpr size_t parse_max = 32767;  // characters of a line the parser looks at

struct grf_node {
    std::string line; // as read and joined, without newline
    bool has_line = false;
    bool parsed = false;
    bool changed = false;
    gr_entry entry;
};

std::list<grf_node> grf_list;
std::list<grf_node>::iterator grf_cursor = grf_list.end();
bool gr_changed;
int gr_open_count;
int gr_open_mode;
FILE *grf_file;
bool gr_locked;
pid_t gr_lock_pid;

bool parse_line(std::string_view line, gr_entry &e) {
    line = line.substr(0, parse_max);
    std::string f[4];
    int seps = 0;
    for (char c : line) {
        if (c == ':') {
            if (++seps >= 4) break;
            continue;
        }
        f[seps] += c;
    }
    if (seps < 3 || f[2].empty()) return false;
    e.gr_name = f[0];
    e.gr_passwd = f[1];
    e.gr_gid = atoi(f[2].c_str());
    e.gr_count = atoi(f[3].c_str());
    return true;
}

// Text that would break the line structure of the file.
bool field_ok(const std::string &s) { return s.find_first_of(":\n\r", 0) == std::string::npos && s.find('\0') == std::string::npos; }

void free_list() {
    grf_list.clear();
    grf_cursor = grf_list.end();
    gr_changed = false;
    if (grf_file) fclose(grf_file);
    grf_file = nullptr;
    gr_open_count = 0;
}

bool held() { return gr_locked && gr_lock_pid == getpid(); }

} // namespace

std::string fputsx_text(const std::string &text) {
    std::string out;
    size_t run = 0, limit = first_break;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\n') {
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
        if (line.empty() || line.back() != '\\') return true;
        line.pop_back(); // a continued line: drop backslash and newline
    }
    return any;
}

gr_entry *sgetgrent(const char *line) {
    static gr_entry e;
    if (!line) return nullptr;
    std::string_view l(line, strnlen(line, parse_max));
    if (!l.empty() && l.back() == '\n') l.remove_suffix(1);
    return parse_line(l, e) ? &e : nullptr;
}

std::string format_grent(const gr_entry &e) {
    std::string s = e.gr_name + ":" + e.gr_passwd + ":" + std::to_string(e.gr_gid) + ":";
    if (e.gr_count) s += std::to_string(e.gr_count);
    return s + "\n";
}

int putgrent(const gr_entry *e, FILE *stream) { return e && stream ? fputsx(format_grent(*e), stream) : -1; }

int gr_lock() {
    if (held()) return 1;
    gr_lock_pid = getpid();
    if (!link_lock(grp_path)) return 0;
    gr_locked = true;
    return 1;
}

int gr_unlock() {
    if (gr_open_count > 0) {
        gr_open_mode = 0;
        if (!gr_close()) return 0;
    }
    if (!gr_locked) return 0;
    gr_locked = false;
    if (gr_lock_pid != getpid()) return 0;
    return link_unlock(grp_path);
}

int gr_open(int mode) {
    if (gr_open_count > 0 || (mode != 0 && mode != 2) || (mode == 2 && !held())) {
        errno = EINVAL;
        return 0;
    }
    free_list();
    {
        root_section root;
        grf_file = fopen(grp_path, mode == 2 ? "r+e" : "re");
    }
    if (!grf_file) return 0;
    std::string line;
    while (fgetsx(grf_file, line)) {
        grf_node n;
        n.line = line;
        n.has_line = true;
        n.parsed = parse_line(line, n.entry);
        grf_list.push_back(std::move(n));
    }
    if (ferror(grf_file)) {
        free_list();
        return 0;
    }
    grf_cursor = grf_list.end();
    gr_open_count++;
    gr_open_mode = mode;
    return 1;
}

bool gr_is_open() { return gr_open_count > 0; }

int gr_close() {
    if (gr_open_count <= 0) {
        errno = EINVAL;
        return 0;
    }
    if (gr_locked && gr_lock_pid != getpid()) {
        gr_open_count = 0;
        gr_locked = false;
        errno = EACCES;
        return 0;
    }
    if (gr_open_mode != 2 || !gr_changed) {
        free_list();
        return 1;
    }
    // Changes are written only under our own lock.
    if (!gr_locked) {
        free_list();
        errno = EACCES;
        return 0;
    }
    std::string text;
    for (const grf_node &node : grf_list)
        text += fputsx_text(node.changed || !node.has_line ? format_grent(node.entry) : node.line + "\n");
    bool ok = rewrite_with_backup(grp_path, grf_file, text) != 0;
    free_list();
    return ok ? 1 : 0;
}

const gr_entry *gr_locate(char *name) {
    if (gr_open_count <= 0 || !name) {
        errno = EINVAL;
        return nullptr;
    }
    for (auto it = grf_list.begin(); it != grf_list.end(); ++it) {
        if (it->parsed && strcasecmp(it->entry.gr_name.c_str(), name) == 0) {
            grf_cursor = it;
            // Equal without case means equal length: the spelling fits.
            memcpy(name, it->entry.gr_name.c_str(), it->entry.gr_name.size());
            return &it->entry;
        }
    }
    errno = ENOENT;
    return nullptr;
}

int gr_update(const gr_entry *e) {
    if (gr_open_count <= 0 || gr_open_mode != 2 || !e || e->gr_name.empty() || !field_ok(e->gr_name) ||
        !field_ok(e->gr_passwd)) {
        errno = EINVAL;
        return 0;
    }
    for (auto it = grf_list.begin(); it != grf_list.end(); ++it) {
        if (it->parsed && it->entry.gr_name == e->gr_name) {
            it->entry = *e;
            it->changed = true;
            grf_cursor = it;
            gr_changed = true;
            return 1;
        }
    }
    grf_node n;
    n.parsed = true;
    n.changed = true;
    n.entry = *e;
    grf_list.push_back(std::move(n));
    gr_changed = true;
    return 1;
}

int gr_remove(const char *name) {
    if (gr_open_count <= 0 || gr_open_mode != 2 || !name) {
        errno = EINVAL;
        return 0;
    }
    for (auto it = grf_list.begin(); it != grf_list.end(); ++it) {
        if (it->parsed && it->entry.gr_name == name) {
            if (grf_cursor == it) grf_cursor = grf_list.end();
            grf_list.erase(it);
            gr_changed = true;
            return 1;
        }
    }
    errno = ENOENT;
    return 0;
}

int gr_rewind() {
    if (gr_open_count <= 0) {
        errno = EINVAL;
        return 0;
    }
    grf_cursor = grf_list.end();
    return 1;
}

const gr_entry *gr_next() {
    if (gr_open_count <= 0) {
        errno = EINVAL;
        return nullptr;
    }
    auto it = grf_cursor == grf_list.end() ? grf_list.begin() : std::next(grf_cursor);
    while (it != grf_list.end() && !it->parsed) ++it;
    grf_cursor = it;
    return it == grf_list.end() ? nullptr : &it->entry;
}

std::vector<const gr_entry *> gr_entries() {
    std::vector<const gr_entry *> out;
    for (const grf_node &n : grf_list)
        if (n.parsed) out.push_back(&n.entry);
    return out;
}

char *getgroup(int gid) {
    static char buf[64];
    if (gr_open_count > 0 || gr_open(0)) {
        for (const gr_entry *e : gr_entries()) {
            if (e->gr_gid == gid) {
                kv_strncpy(buf, e->gr_name.c_str(), sizeof buf);
                return buf;
            }
        }
    }
    snprintf(buf, sizeof buf, "%-8u", static_cast<unsigned>(gid));
    return buf;
}
