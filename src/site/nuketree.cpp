// The directory trees of a nuke: measuring who owns what below the nuked
// directory, deleting it, and the nuked name. The walks go through directory
// descriptors and never follow a symbolic link, so a link planted inside the
// tree (or swapped in while the nuke runs) cannot point them elsewhere.
#include "site/nuketree.h"

#include "accounts/passwd.h"
#include "accounts/price.h"
#include "accounts/userrec.h"
#include "accounts/usertext.h"
#include "process/sys/unique_fd.h"
#include "site/nuke.h"
#include "site/nukecredits.h"

#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Names of a directory in directory order, without "." and "..". The
// descriptor stays with the caller; the listing is closed before any
// recursion so that deep trees do not hold one stream per level.
bool names_of(int dirfd, std::vector<std::string>& names) {
    int copy = dup(dirfd);
    if (copy < 0) return false;
    DIR *d = fdopendir(copy);
    if (!d) {
        close(copy);
        return false;
    }
    while (dirent *de = readdir(d)) {
        if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0) continue;
        names.emplace_back(de->d_name);
    }
    closedir(d);
    return true;
}

int open_dir_at(int dirfd, const char *name) {
    return openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

struct period_starts {
    time_t day, week, month;
};

// One file into its owner's nukee: its size, and what it was paid for
// (`paid`, none when it earned nothing) into the counts that price it.
void add_file_info(nuke_context& ctx, const struct stat& st, std::optional<uint64_t> paid, const period_starts& p) {
    nukee *n = nullptr;
    const pw_entry *e = get_pw_uid(st.st_uid);
    std::string name = e ? e->pw_name : "UNKNOWN";
    for (auto& k : ctx.nukees)
        if (k.name == name) n = &k;
    if (!n) {
        ctx.nukees.emplace_back();
        n = &ctx.nukees.back();
        n->name = name;
    }
    n->size = add_u64(n->size, st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0);
    ++ctx.files;
    if (!paid) return;
    uint64_t size = *paid;
    time_t when = st.st_mtime + zonecorr; // period starts are site time
    n->files = add_u32(n->files, 1);
    n->bytes = add_u64(n->bytes, size);
    if (when >= p.day) n->day_files = add_u32(n->day_files, 1), n->day_bytes = add_u64(n->day_bytes, size);
    if (when >= p.week) n->week_files = add_u32(n->week_files, 1), n->week_bytes = add_u64(n->week_bytes, size);
    if (when >= p.month)
        n->month_files = add_u32(n->month_files, 1), n->month_bytes = add_u64(n->month_bytes, size);
}

// `dir` is the path of the directory open at `dirfd`: what a file was paid
// for is read through its path.
uint64_t measure(nuke_context& ctx, int dirfd, const std::string& dir, const period_starts& p) {
    std::vector<std::string> names;
    if (!names_of(dirfd, names)) return 0;
    uint64_t total = 0;
    for (const auto& name : names) {
        struct stat st;
        if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) break;
        if (S_ISLNK(st.st_mode)) continue;
        if (S_ISDIR(st.st_mode)) {
            kv::unique_fd sub(open_dir_at(dirfd, name.c_str()));
            if (sub.ok()) total += measure(ctx, sub.get(), dir + "/" + name, p);
            continue;
        }
        add_file_info(ctx, st, S_ISREG(st.st_mode) ? paid_size((dir + "/" + name).c_str(), st) : std::nullopt, p);
        total += st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    }
    return total;
}

int remove_below(int dirfd) {
    std::vector<std::string> names;
    if (!names_of(dirfd, names)) return 1;
    for (const auto& name : names) {
        struct stat st;
        if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 1;
        if (S_ISDIR(st.st_mode)) {
            kv::unique_fd sub(open_dir_at(dirfd, name.c_str()));
            if (!sub.ok() || remove_below(sub.get()) != 0) return 1;
            sub.reset();
            if (unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0) return 1;
        } else if (unlink_paid(dirfd, name.c_str()) != 0) {
            return 1;
        }
    }
    return 0;
}

} // namespace

uint64_t get_total_dir_size(nuke_context& ctx, const std::string& where) {
    kv::unique_fd top(open(where.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!top.ok()) return 0;
    period_starts p{daystart(), weekstart(), monthstart()};
    return measure(ctx, top.get(), where, p);
}

int delete_files(const char *path) {
    kv::unique_fd top(open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!top.ok()) return 1;
    return remove_below(top.get());
}

std::string nuke_cookie_fmt(const std::string& path, const char *pattern) {
    size_t slash = path.rfind('/');
    std::string parent = slash == std::string::npos ? std::string() : path.substr(0, slash);
    std::string old = slash == std::string::npos ? path : path.substr(slash + 1);
    if (!pattern || !*pattern) return path;
    std::string name;
    for (const char *p = pattern; *p; ++p) {
        if (*p != '%') {
            name += *p;
        } else if (p[1] == 'N') {
            name += old;
            ++p;
        } else if (p[1] == '%') {
            name += '%';
            ++p;
        } else {
            name += "%?";
            if (p[1]) ++p;
        }
    }
    // The nuked name stays beside the old one: no component separators, and
    // no name that means the parent or the directory itself.
    for (char& c : name)
        if (c == '/') c = '_';
    if (name.size() > 255) name.resize(255);
    if (name.empty() || name == "." || name == "..") return path;
    return parent + "/" + name;
}
