// The passwd line codec and the in-memory line list with its lock.
//
// Every line of the file is kept, also lines that do not parse (comments,
// blank or foreign lines): a rewrite copies them back verbatim, so an edit
// never loses what someone else put into the file.
#include "accounts/passwd.h"

#include "accounts/pwreader.h"
#include "accounts/sitelist.h"
#include "process/globals.h"
#include "process/signals.h"
#include "process/util.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

pw_entry pw;

namespace {

site_list<pw_entry, &pw_entry::pw_name> pwf;

// Only the low 16 bits are kept: "65536" parses as 0 and "70000" as 4464. A result of 0 fails when
// no digit was read or text follows the digits, so "12x" gives 12, while "x" and "0x" fail.
bool parse_id(const std::string &text, uint16_t &out) {
    if (text.empty()) return false;
    char *end = nullptr;
    unsigned long v = strtoul(text.c_str(), &end, 10);
    out = static_cast<uint16_t>(v & 0xffff);
    return !(out == 0 && (*end != 0 || end == text.c_str()));
}

bool parse_line(std::string_view line, pw_entry &e) {
    std::string f[7];
    int seps = split_fields(line, f, 7);
    if (seps < 6) return false;
    if (!parse_id(f[2], e.pw_uid) || !parse_id(f[3], e.pw_gid)) return false;
    // One trailing slash is dropped from the home directory, but not from "/" itself: "/home/a/"
    // becomes "/home/a".
    if (f[5].size() > 1 && f[5].back() == '/') f[5].pop_back();
    // The text fields are set only after both ids have parsed.
    e.pw_name = f[0];
    e.pw_passwd = f[1];
    e.pw_gecos = f[4];
    e.pw_dir = f[5];
    e.pw_shell = f[6];
    return true;
}

// The list is opened read-only on first use.
bool ensure_open() { return pwf.is_open() || pw_open(0); }

} // namespace

// Bytes are read one at a time, so a line has no length limit; a last line without a newline still
// counts, and false comes only when nothing at all was read.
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
    // strnlen caps the parse at the first 8191 bytes of the line.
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

int pw_lock() { return pwf.lock(pwd_path); }

int pw_unlock() { return pwf.unlock(pwd_path); }

// The list is cleared before the mode check, so even a refused mode leaves it empty.
int pw_open(int mode) {
    pwf.clear();
    if (mode != 0 && mode != 2) {
        errno = EINVAL;
        return 0;
    }
    return pwf.open(pwd_path, mode, pw_read_line, parse_line);
}

int pw_close() { return pwf.close(pwd_path, format_pwent, nullptr); }

const pw_entry *pw_locate(const char *name) {
    if (!name || !ensure_open()) return nullptr;
    return pwf.locate([&](const pw_entry &e) { return e.pw_name == name; });
}

namespace {

// The shell is tested only for line breaks, which would split the entry across two lines of the
// file.
bool entry_ok(const pw_entry *e) {
    return e && !e->pw_name.empty() && site_field_ok(e->pw_name) && site_field_ok(e->pw_passwd) &&
           site_field_ok(e->pw_gecos) && site_field_ok(e->pw_dir) &&
           e->pw_shell.find_first_of("\n\r") == std::string::npos;
}

} // namespace

int pw_update(const pw_entry *e) {
    if (!entry_ok(e)) {
        errno = EINVAL;
        return 0;
    }
    return pwf.update(*e);
}

int pw_rename(const char *old, const pw_entry *e) {
    if (!entry_ok(e)) {
        errno = EINVAL;
        return 0;
    }
    return pwf.rename(old, *e);
}

int pw_remove(const char *name) { return pwf.remove(name); }

int pw_rewind() { return pwf.rewind(); }

const pw_entry *pw_next() { return ensure_open() ? pwf.next() : nullptr; }

// The comparison is done in 16 bits, as the ids are stored: uid 65537 finds the entry of uid 1,
// and the first match wins.
const pw_entry *get_pw_uid(unsigned uid) {
    if (!ensure_open()) return nullptr;
    for (const pw_entry *e : pwf.entries())
        if (e->pw_uid == static_cast<uint16_t>(uid)) return e;
    return nullptr;
}

const char *getuser(unsigned uid) {
    static char buf[32];
    if (const pw_entry *e = get_pw_uid(uid)) {
        kv_strncpy(buf, e->pw_name.c_str(), sizeof buf);
        return buf;
    }
    // An unknown uid is printed left-justified in 8 columns: 42 gives "42" followed by six spaces.
    snprintf(buf, sizeof buf, "%-8u", uid);
    return buf;
}

int total_users() {
    if (!ensure_open()) return 65535;
    return static_cast<int>(pwf.entries().size());
}

// Each failure releases what was already taken: a failed open releases the lock, and an unknown or
// null user closes and unlocks through pw_edit_abort.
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
    // This second close runs on both paths, so a failed update still closes the list before the
    // lock is released; the first close's result is the one returned.
    pw_close();
    pw_unlock();
    return ok;
}

void pw_edit_abort() {
    pw_close();
    pw_unlock();
}
