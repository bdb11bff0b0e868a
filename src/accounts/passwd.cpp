// The passwd line codec and the in-memory line list with its lock.
//
// Every line of the file is kept, also lines that do not parse (comments,
// blank or foreign lines): a rewrite copies them back verbatim, so an edit
// never loses what someone else put into the file.
#include "accounts/passwd.h"

#include "core/globals.h"
#include "core/signals.h"
#include "core/sys/unique_fd.h"
#include "core/util.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <list>
#include <sys/stat.h>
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

std::string lock_name() { return std::string(pwd_path) + ".lock"; }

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

pid_t read_pid(const std::string &path, bool &readable) {
    kv::unique_fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    readable = fd.ok();
    if (!fd.ok()) return 0;
    char buf[33];
    ssize_t n = ::read(fd.get(), buf, 32);
    buf[n > 0 ? n : 0] = 0;
    return static_cast<pid_t>(atol(buf));
}

bool write_all(int fd, const std::string &s) {
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = ::write(fd, s.data() + done, s.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// A fresh file created exclusively, with owner and mode set before use.
kv::unique_fd create_fresh(const std::string &path, const struct stat &like) {
    unlink(path.c_str());
    kv::unique_fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.ok()) return fd;
    if (fchown(fd.get(), like.st_uid, like.st_gid) != 0 || fchmod(fd.get(), like.st_mode & 07777) != 0) {
        unlink(path.c_str());
        fd.reset();
    }
    return fd;
}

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
    std::string own = std::string(pwd_path) + "." + std::to_string(pw_lock_pid);
    std::string lock = lock_name();
    unlink(own.c_str()); // left by an earlier process with our pid
    {
        kv::unique_fd fd(::open(own.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd.ok()) return 0;
        std::string pid = std::to_string(pw_lock_pid);
        if (!write_all(fd.get(), std::string(pid.c_str(), pid.size() + 1))) {
            int err = errno;
            unlink(own.c_str());
            errno = err;
            return 0;
        }
    }
    auto fail = [&](int err) {
        unlink(own.c_str());
        errno = err;
        return 0;
    };
    if (link(own.c_str(), lock.c_str()) != 0) {
        bool readable = false;
        pid_t holder = read_pid(lock, readable);
        if (!readable || holder <= 0) return fail(EINVAL);
        if (kill(holder, 0) == 0 || errno != ESRCH) return fail(EEXIST);
        // The holder is gone. Move its lock aside first, so that of several
        // lockers only one breaks it; a fresh lock moved by mistake goes back.
        std::string aside = lock + "." + std::to_string(pw_lock_pid) + "-stale";
        if (rename(lock.c_str(), aside.c_str()) != 0) return fail(EEXIST);
        bool aside_readable = false;
        pid_t moved = read_pid(aside, aside_readable);
        if (moved != holder) {
            if (link(aside.c_str(), lock.c_str()) != 0) { /* yet another lock is in place */ }
            unlink(aside.c_str());
            return fail(EEXIST);
        }
        unlink(aside.c_str());
        if (link(own.c_str(), lock.c_str()) != 0) return fail(EEXIST);
    }
    struct stat st;
    if (stat(own.c_str(), &st) != 0 || st.st_nlink != 2) return fail(EEXIST);
    unlink(own.c_str());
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
    std::string lock = lock_name();
    // Only a lock that names us is ours to remove.
    bool readable = false;
    if (read_pid(lock, readable) != getpid()) return 0;
    return unlink(lock.c_str()) == 0 ? 1 : 0;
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
    std::string path = pwd_path;
    std::string backup = path + "-";
    std::string fresh = path + "+";
    bool ok = false;
    {
        root_section root;
        struct stat st;
        if (fstat(fileno(pwf_file), &st) == 0) {
            // The backup first: a copy of the file as it is now.
            kv::unique_fd b = create_fresh(backup, st);
            bool backed = b.ok() && fseek(pwf_file, 0, SEEK_SET) == 0;
            char buf[8192];
            size_t n;
            while (backed && (n = fread(buf, 1, sizeof buf, pwf_file)) > 0)
                backed = write_all(b.get(), std::string(buf, n));
            backed = backed && !ferror(pwf_file) && fsync(b.get()) == 0 && ::close(b.release()) == 0;
            kv::unique_fd f = backed ? create_fresh(fresh, st) : kv::unique_fd();
            if (f.ok()) {
                std::string text;
                for (const pwf_node &node : pwf_list)
                    text += node.changed || !node.has_line ? format_pwent(node.entry) : node.line + "\n";
                ok = write_all(f.get(), text) && fsync(f.get()) == 0 && ::close(f.release()) == 0 &&
                     rename(fresh.c_str(), path.c_str()) == 0;
                if (!ok) unlink(fresh.c_str());
            }
        }
    }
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
