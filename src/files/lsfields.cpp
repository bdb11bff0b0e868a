// The pieces of a listing line that do not depend on the listing's options:
// joined paths, mode texts, dates, directory sizes and hidden names.
#include "files/lsfields.h"

#include "files/ls.h"
#include "process/config.h"
#include "process/globals.h"
#include "process/wildcard.h"

#include <cstring>
#include <dirent.h>

// attach("a/", "b") and attach("a", "b") both give "a/b"; attach(".", "b") gives "b".
std::string attach(std::string_view dir, std::string_view name) {
    if (dir.empty() || dir == ".") return std::string(name);
    std::string out(dir);
    if (out.back() != '/') out += '/';
    out += name;
    return out;
}

void mode_string(mode_t mode, char *out) {
    char type = '?';
    switch (mode & S_IFMT) {
    case S_IFBLK: type = 'b'; break;
    case S_IFCHR: type = 'c'; break;
    case S_IFDIR: type = 'd'; break;
    case S_IFREG: type = '-'; break;
    case S_IFIFO: type = 'p'; break;
    case S_IFLNK: type = 'l'; break;
    case S_IFSOCK: type = 's'; break;
    }
    out[0] = type;
    // out needs eleven chars: the type letter, nine permission letters and the terminating zero;
    // an unknown file type shows as '?'.
    static const mode_t bits[9] = {S_IRUSR, S_IWUSR, S_IXUSR, S_IRGRP, S_IWGRP, S_IXGRP, S_IROTH, S_IWOTH, S_IXOTH};
    static const char letters[] = "rwxrwxrwx";
    for (int i = 0; i < 9; ++i) out[i + 1] = (mode & bits[i]) ? letters[i] : '-';
    // Set-id and sticky bits share the execute column: lower case over an
    // execute bit, upper case without one.
    if (mode & S_ISUID) out[3] = out[3] == 'x' ? 's' : 'S';
    if (mode & S_ISGID) out[6] = out[6] == 'x' ? 's' : 'S';
    // Example: a sticky directory with mode 01754 ends in "r-T", since others lack execute; with
    // 01755 it ends in "r-t".
    if (mode & S_ISVTX) out[9] = out[9] == 'x' ? 't' : 'T';
    out[10] = 0;
}

void filemodestring(const struct stat *st, char *out) { mode_string(st->st_mode, out); }

std::string ls_time_text(time_t t, time_t now) {
    constexpr time_t kSixMonths = 15552000, kAnHour = 3600;
    // A time is recent when it is later than 180 days before now and at most an hour ahead; all
    // other times show the year instead of the clock time.
    bool recent = t > now - kSixMonths && t <= now + kAnHour;
    struct tm tm {};
    localtime_r(&t, &tm);
    char buf[64];
    size_t n = strftime(buf, sizeof buf, recent ? "%b %e %H:%M" : "%b %e  %Y", &tm);
    return std::string(buf, n);
}

uint64_t count_dir_size(const char *name, const char *dir) {
    std::string path = attach(dir, name);
    if (path.size() > KV_PATH_MAX - 1) return 0;
    DIR *d = opendir(path.c_str());
    if (!d) return 0;
    uint64_t sum = 0;
    while (struct dirent *e = readdir(d)) {
        std::string f = attach(path, e->d_name);
        struct stat st;
        // lstat keeps links out of the sum, subdirectories are not entered, and joined paths that
        // are too long are skipped.
        if (f.size() < KV_PATH_MAX && lstat(f.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            sum += static_cast<uint64_t>(st.st_size);
    }
    closedir(d);
    uint64_t shown = sum;
    // use_dir_size 2 gives kibibytes and 3 gives mebibytes; other values leave bytes.
    if (use_dir_size == 2) shown = sum / 1024;
    else if (use_dir_size == 3) shown = sum / 1048576;
    // A directory with content never shows 0: 500 bytes under use_dir_size 2 divides to 0 and is
    // shown as 1.
    if (shown == 0 && sum != 0) shown = 1;
    return shown;
}

int check_lfile(const char *name, const char *path) {
    acl_entry *cur = nullptr;
    while (acl_entry *e = getaclentry("hidden_files", &cur)) {
        // Lines are read in order: one without arguments ends the search with the name shown; a
        // line applies when the path starts with its first argument, and any later argument that
        // matches the name hides it.
        if (!e->arg[0]) return 1;
        if (strncmp(path, e->arg[0], strlen(e->arg[0])) != 0) continue;
        for (int i = 1; i < ACL_MAX_ARGS && e->arg[i]; ++i)
            if (match(name, e->arg[i])) return 0;
    }
    return 1;
}
