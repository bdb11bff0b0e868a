// The passwd line codec and the in-memory line list with its lock.
//
// Every line of the file is kept, also lines that do not parse (comments,
// blank or foreign lines): a rewrite copies them back verbatim, so an edit
// never loses what someone else put into the file.
#include "accounts/passwd.h"

#include "accounts/sitefile.h"
#include "core/globals.h"
#include "core/signals.h"
#include "core/util.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <list>
#include <unistd.h>

pw_entry pw;

namespace {

struct pwf_node {
    std::string line;   // as read, without newline (empty for added nodes)
    bool has_line = false;
    bool parsed = false;
    bool changed = false;
    pw_entry entry;
};

std::list<pwf_node> pwf_list;
std::list<pwf_node>::iterator pwf_cursor = pwf_list.end();
bool pw_changed;
int pw_open_count;
int pw_open_mode;
FILE *pwf_file;
bool pw_locked;
pid_t pw_lock_pid;

bool parse_id(const std::string &text, uint16_t &out) {
    if (text.empty()) return false;
    char *end = nullptr;
    unsigned long v = strtoul(text.c_str(), &end, 10);
    out = static_cast<uint16_t>(v & 0xffff);
    return !(out == 0 && (*end != 0 || end == text.c_str()));
}

bool parse_line(std::string_view line, pw_entry &e) {
    std::string f[7];
    int seps = 0;
    for (char c : line) {
        if (c == ':') {
            if (++seps >= 7) break;
            continue;
        }
        f[seps] += c;
    }
    if (seps < 6) return false;
    if (!parse_id(f[2], e.pw_uid) || !parse_id(f[3], e.pw_gid)) return false;
    if (f[5].size() > 1 && f[5].back() == '/') f[5].pop_back();
    e.pw_name = f[0];
    e.pw_passwd = f[1];
    e.pw_gecos = f[4];
    e.pw_dir = f[5];
    e.pw_shell = f[6];
    return true;
}

// Text that would break the line structure of the file.
bool field_ok(const std::string &s) { return s.find_first_of(":\n\r", 0) == std::string::npos && s.find('\0') == std::string::npos; }

void free_list() {
    pwf_list.clear();
    pwf_cursor = pwf_list.end();
    pw_changed = false;
    if (pwf_file) fclose(pwf_file);
    pwf_file = nullptr;
    pw_open_count = 0;
}

bool ensure_open() { return pw_open_count > 0 || pw_open(0); }

} // namespace

bool pw_read_line(FILE *f, std::string &line) {
    line.clear();
    int c;
    bool any = false;
    while ((c = getc(f)) != EOF) {
        any = true;
        if (c == '\n') return true;
        line += static_cast<char>(c);
    }
    return any;
}

pw_entry *sgetpwent(const char *line) {
    static pw_entry e;
    if (!line) return nullptr;
    return parse_line(std::string_view(line, strnlen(line, 8191)), e) ? &e : nullptr;
}

std::string format_pwent(const pw_entry &e) {
    return e.pw_name + ":" + e.pw_passwd + ":" + std::to_string(e.pw_uid) + ":" +
           std::to_string(e.pw_gid) + ":" + e.pw_gecos + ":" + e.pw_dir + ":" + e.pw_shell + "\n";
}

int putpwent(const pw_entry *e, FILE *f) {
    std::string s = format_pwent(*e);
    return fwrite(s.data(), 1, s.size(), f) == s.size() ? 0 : -1;
}

int pw_lock() {
    if (pw_locked && pw_lock_pid == getpid()) return 1;
    pw_lock_pid = getpid();
    if (!link_lock(pwd_path)) return 0;
    pw_locked = true;
    return 1;
}

int pw_unlock() {
    if (pw_open_count > 0) {
        pw_open_mode = 0;
        if (!pw_close()) return 0;
    }
    if (!pw_locked) return 0;
    pw_locked = false;
    if (pw_lock_pid != getpid()) return 0;
    return link_unlock(pwd_path);
}

int pw_open(int mode) {
    free_list();
    if (mode != 0 && mode != 2) {
        errno = EINVAL;
        return 0;
    }
    {
        root_section root;
        pwf_file = fopen(pwd_path, mode == 2 ? "r+e" : "re");
    }
    if (!pwf_file) return 0;
    std::string line;
    while (pw_read_line(pwf_file, line)) {
        pwf_node n;
        n.line = line;
        n.has_line = true;
        n.parsed = parse_line(line, n.entry);
        pwf_list.push_back(std::move(n));
    }
    if (ferror(pwf_file)) {
        free_list();
        return 0;
    }
    pwf_cursor = pwf_list.end();
    pw_open_count++;
    pw_open_mode = mode;
    return 1;
}

int pw_close() {
    if (pw_open_count <= 0) {
        errno = EINVAL;
        return 0;
    }
    if (pw_locked && pw_lock_pid != getpid()) {
        pw_open_count = 0;
        pw_locked = false;
        errno = EACCES;
        return 0;
    }
    if (pw_open_mode != 2 || !pw_changed) {
        free_list();
        return 1;
    }
    // Changes are written only under our own lock.
    if (!pw_locked) {
        free_list();
        errno = EACCES;
        return 0;
    }
    std::string text;
    for (const pwf_node &node : pwf_list)
        text += node.changed || !node.has_line ? format_pwent(node.entry) : node.line + "\n";
    bool ok = rewrite_with_backup(pwd_path, pwf_file, text) != 0;
    free_list();
    return ok ? 1 : 0;
}

const pw_entry *pw_locate(const char *name) {
    if (!name || !ensure_open()) return nullptr;
    for (auto it = pwf_list.begin(); it != pwf_list.end(); ++it) {
        if (it->parsed && it->entry.pw_name == name) {
            pwf_cursor = it;
            return &it->entry;
        }
    }
    errno = ENOENT;
    return nullptr;
}

int pw_update(const pw_entry *e) {
    if (pw_open_count <= 0 || pw_open_mode != 2 || !e) {
        errno = EINVAL;
        return 0;
    }
    if (!field_ok(e->pw_name) || e->pw_name.empty() || !field_ok(e->pw_passwd) ||
        !field_ok(e->pw_gecos) || !field_ok(e->pw_dir) || e->pw_shell.find_first_of("\n\r") != std::string::npos) {
        errno = EINVAL;
        return 0;
    }
    for (auto it = pwf_list.begin(); it != pwf_list.end(); ++it) {
        if (it->parsed && it->entry.pw_name == e->pw_name) {
            it->entry = *e;
            it->changed = true;
            pwf_cursor = it;
            pw_changed = true;
            return 1;
        }
    }
    pwf_node n;
    n.parsed = true;
    n.changed = true;
    n.entry = *e;
    pwf_list.push_back(std::move(n));
    pw_changed = true;
    return 1;
}

int pw_remove(const char *name) {
    if (pw_open_count <= 0 || pw_open_mode != 2 || !name) {
        errno = EINVAL;
        return 0;
    }
    for (auto it = pwf_list.begin(); it != pwf_list.end(); ++it) {
        if (it->parsed && it->entry.pw_name == name) {
            if (pwf_cursor == it) pwf_cursor = pwf_list.end();
            pwf_list.erase(it);
            pw_changed = true;
            return 1;
        }
    }
    errno = ENOENT;
    return 0;
}

int pw_rewind() {
    if (pw_open_count <= 0) {
        errno = EINVAL;
        return 0;
    }
    pwf_cursor = pwf_list.end();
    return 1;
}

const pw_entry *pw_next() {
    if (!ensure_open()) return nullptr;
    auto it = pwf_cursor == pwf_list.end() ? pwf_list.begin() : std::next(pwf_cursor);
    while (it != pwf_list.end() && !it->parsed) ++it;
    pwf_cursor = it;
    return it == pwf_list.end() ? nullptr : &it->entry;
}

const pw_entry *get_pw_uid(unsigned uid) {
    if (!ensure_open()) return nullptr;
    for (const pwf_node &n : pwf_list)
        if (n.parsed && n.entry.pw_uid == static_cast<uint16_t>(uid)) return &n.entry;
    return nullptr;
}

const char *getuser(unsigned uid) {
    static char buf[32];
    if (const pw_entry *e = get_pw_uid(uid)) {
        kv_strncpy(buf, e->pw_name.c_str(), sizeof buf);
        return buf;
    }
    snprintf(buf, sizeof buf, "%-8u", uid);
    return buf;
}

int total_users() {
    if (!ensure_open()) return 65535;
    int n = 0;
    for (const pwf_node &node : pwf_list) n += node.parsed;
    return n;
}

const pw_entry *pw_edit_begin(const char *user, int *err) {
    if (!pw_lock()) {
        *err = PW_EDIT_LOCK;
        return nullptr;
    }
    if (!pw_open(2)) {
        *err = PW_EDIT_OPEN;
        pw_unlock();
        return nullptr;
    }
    const pw_entry *e = user ? pw_locate(user) : nullptr;
    if (!e) {
        *err = PW_EDIT_USER;
        pw_edit_abort();
    }
    return e;
}

int pw_edit_commit(const pw_entry *e) {
    int ok = pw_update(e);
    if (ok) {
        endpwent();
        ok = pw_close();
    }
    pw_close();
    pw_unlock();
    return ok;
}

void pw_edit_abort() {
    pw_close();
    pw_unlock();
}
