// The built-in lister: option letters, entries, sort orders and the walk
// over the directories to list. Line layouts are in lsformat.cpp.
#include "files/ls.h"

#include "accounts/membership.h"
#include "files/ls_internal.h"
#include "files/lsfields.h"
#include "process/globals.h"
#include "process/realpath.h"
#include "process/signals.h"
#include "process/util.h"
#include "session/login.h"
#include "texts/display.h"
#include "transfer/oob.h"
#include "wire/reply.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <dirent.h>
#include <unistd.h>

int ls_fd = 1;
int ls_poll_control;
int ls_write_failed;
int ls_write_errno;

// Formats into a 512-byte stack buffer first; only when vsnprintf reports a length that does not
// fit does it format a second time into a string of exactly n bytes. Returns what buffered_write
// returns, or -1 when formatting fails.
long ascii_buffered_printf(int fd, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char small[512];
    va_list ap2;
    // The first vsnprintf consumes ap, so the second pass needs its own copy of the arguments.
    va_copy(ap2, ap);
    int n = vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    long r = -1;
    if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
        r = buffered_write(ascii_sendbuffer, sizeof ascii_sendbuffer, &ascii_sendoffset, small, n, fd);
    } else if (n >= 0) {
        std::string big(static_cast<size_t>(n), '\0');
        // The size + 1 lets vsnprintf store its terminating zero in the byte the string keeps
        // after its last character; only the n text bytes are then written.
        vsnprintf(big.data(), big.size() + 1, fmt, ap2);
        r = buffered_write(ascii_sendbuffer, sizeof ascii_sendbuffer, &ascii_sendoffset, big.data(), n, fd);
    }
    va_end(ap2);
    return r;
}

namespace lsi {

// The empty-text test also keeps text.back() below valid; once stop is set, every later call
// writes nothing.
void listing::put(std::string_view text) {
    if (stop || text.empty()) return;
    // On the control connection the listing sits inside a 213 reply: a line
    // that began with a digit ("213 x" as a file name) would read as the
    // reply's end, so it gets a leading blank, as RFC 959 asks.
    std::string padded;
    // This applies only at the start of a line, for example "213 x\n" is padded after "foo\n" but
    // not after "a ".
    if (ls_fd == 1 && line_start && text[0] >= '0' && text[0] <= '9') {
        padded = " ";
        padded += text;
        text = padded;
    }
    // This remembers whether this piece ended a line, so the next piece knows whether it begins
    // one.
    line_start = text.back() == '\n';
    long n = buffered_write(ascii_sendbuffer, sizeof ascii_sendbuffer, &ascii_sendoffset, text.data(),
                            static_cast<long>(text.size()), ls_fd);
    // The errno is kept for the caller, and stop silences every later put and ends the directory
    // loop in run.
    if (n < 0) {
        ls_write_errno = errno;
        ls_write_failed = 1;
        stop = true;
        return;
    }
    // The count is what buffered_write reported, so a padding blank is counted too.
    xfer.byte_count += n;
}

// Between directories and every so many lines, a listing on the data
// connection answers what waits on the control connection.
void listing::poll() {
    // Only a data-connection listing polls; when check_for_cmd reports true, the rest of the
    // listing is dropped.
    if (!ls_poll_control || stop) return;
    if (check_for_cmd()) stop = true;
}

namespace {

// Text not starting with "-" is the path itself, and null or empty becomes ".". Otherwise the
// letters run up to the first blank and the path is what follows it, or "." when nothing follows.
// Letters act in order, so "-l1" ends one per line. A null path is used for the site-wide
// switches.
void apply_options(options& o, const char *text, const char **path) {
    if (!text || text[0] != '-') {
        if (path) *path = text && *text ? text : ".";
        return;
    }
    const char *p = text + 1;
    for (; *p && *p != ' '; ++p) {
        switch (*p) {
        case '1': o.format = layout::one; o.format_chosen = true; break;
        // A later -A never lowers the 2 that -a set.
        case 'A': if (o.dots < 1) o.dots = 1; break;
        case 'a': o.dots = 2; break;
        case 'C': o.format = layout::columns; o.format_chosen = true; break;
        case 'c': o.sort = order::time; o.when = which_time::change; break;
        case 'd': o.dirs_plain = true; break;
        case 'F': o.indicators = true; break;
        case 'f':
            o.sort = order::none;
            o.blocks = false;
            o.dots = 2;
            // -f picks one per line only when no -1, -C or -l came earlier; a later -l still
            // overrides it.
            if (!o.format_chosen) o.format = layout::one;
            break;
        case 'G': case 'o': o.no_group = true; break;
        case 'k': o.kilo = true; break;
        case 'L': o.follow = true; break;
        case 'l': o.format = layout::long_; o.format_chosen = true; break;
        case 'n': o.numeric = true; break;
        case 'R': o.recursive = true; break;
        case 'r': o.reverse = true; break;
        case 'S': o.sort = order::size; break;
        case 's': o.blocks = true; break;
        case 't': o.sort = order::time; break;
        case 'U': o.sort = order::none; break;
        case 'u': o.when = which_time::access; break;
        case 'X': o.sort = order::extension; break;
        default: break; // unknown letters are ignored
        }
    }
    if (path) *path = *p == ' ' && p[1] ? p + 1 : ".";
}

// A plain name listing can skip lstat; any option that shows or sorts by mode, size or time,
// follows links or recurses needs the status.
bool needs_stat(const options& o) {
    return o.format == layout::long_ || o.blocks || o.indicators || o.colour || o.sort == order::time ||
           o.sort == order::size || o.follow || o.recursive;
}

std::string base_name(const std::string& path) {
    size_t slash = path.rfind('/');
    // A path ending in "/" is returned whole.
    return slash == std::string::npos || slash + 1 == path.size() ? path : path.substr(slash + 1);
}

int cmp_time(const struct timespec& a, const struct timespec& b) {
    if (a.tv_sec != b.tv_sec) return a.tv_sec < b.tv_sec ? -1 : 1;
    if (a.tv_nsec != b.tv_nsec) return a.tv_nsec < b.tv_nsec ? -1 : 1;
    return 0;
}

// Extension order puts names without a dot first, then compares from the last dot and breaks ties
// on the full name, for example "b", "a.c", "z.c", "a.txt".
bool before(const entry& a, const entry& b, const options& o) {
    switch (o.sort) {
    case order::none: return false;
    case order::name: return a.name < b.name;
    case order::extension: {
        size_t da = a.name.rfind('.'), db = b.name.rfind('.');
        if ((da == std::string::npos) != (db == std::string::npos)) return da == std::string::npos;
        if (da != std::string::npos) {
            int c = a.name.compare(da, std::string::npos, b.name, db, std::string::npos);
            if (c) return c < 0;
        }
        return a.name < b.name;
    }
    // Time and size sort newest and largest first; -r reverses that.
    case order::time: return cmp_time(entry_time(a, o.when), entry_time(b, o.when)) > 0;
    case order::size: return a.st.st_size > b.st.st_size;
    }
    return false;
}

void sort_entries(std::vector<entry>& v, const options& o) {
    if (o.sort == order::none) return;
    // The stable sort keeps readdir order among equal keys; -r swaps the arguments rather than
    // reversing the result, so ties keep that order.
    std::stable_sort(v.begin(), v.end(), [&](const entry& a, const entry& b) {
        return o.reverse ? before(b, a, o) : before(a, b, o);
    });
}

// The link `path` resolves to a place inside the home that the user may see.
bool target_visible(const std::string& path) {
    char real[KV_PATH_MAX];
    // An empty kv_readlink result means the link could not be resolved, and it counts as not
    // visible.
    return *kv_readlink(path.c_str(), real, sizeof real) && check_home(real) && check_gpath(real);
}

} // namespace

// Reads the entry's status and link target. false drops the entry.
bool listing::add(std::vector<entry>& into, const std::string& shown, const std::string& path, bool explicit_arg) {
    // Private or hidden names are dropped silently, without setting result.
    if (!check_gpath(path.c_str()) || !check_lfile(base_name(path).c_str(), path.c_str())) return false;
    entry e;
    e.name = shown;
    e.path = path;
    if (explicit_arg || needs_stat(o)) {
        // An entry that cannot be read sets result to 1, so the listing reports failure, and is
        // left out.
        if (lstat(path.c_str(), &e.st) != 0) {
            result = 1;
            return false;
        }
        e.have_stat = true;
        e.is_link = S_ISLNK(e.st.st_mode);
        // L shows what a link points to, but only inside the home: the
        // size, mode and times of a file elsewhere are not the user's to see.
        if (o.follow && e.is_link && target_visible(path)) {
            if (stat(path.c_str(), &e.st) != 0) {
                result = 1;
                return false;
            }
            // Only a recursive walk needs to know (it never descends links).
            e.is_link = o.recursive;
        }
    }
    if (e.have_stat && S_ISLNK(e.st.st_mode)) {
        char target[KV_PATH_MAX + 1];
        // At most KV_PATH_MAX bytes go into a buffer one byte larger; the length comes from n, so
        // no terminator is needed.
        ssize_t n = readlink(path.c_str(), target, KV_PATH_MAX);
        if (n >= 0) {
            e.link.assign(target, static_cast<size_t>(n));
            if (o.colour || o.indicators || (explicit_arg && o.format != layout::long_)) {
                // A relative target is read against the link's own directory.
                std::string tpath = e.link[0] == '/' ? e.link : attach(path.substr(0, path.rfind('/') + 1), e.link);
                struct stat ts;
                if (target_visible(path) && stat(tpath.c_str(), &ts) == 0) {
                    e.link_mode = ts.st_mode;
                    e.link_ok = true;
                    // A link named as the argument shows what it links to,
                    // as long as that stays inside the home.
                    char real[KV_PATH_MAX];
                    // A link to a directory given as the argument takes the target's status and
                    // resolved path, so it becomes arg_dir below and its contents are listed.
                    if (explicit_arg && o.format != layout::long_ && S_ISDIR(ts.st_mode) && !o.dirs_plain &&
                        *kv_readlink(tpath.c_str(), real, sizeof real) && check_home(real)) {
                        e.st = ts;
                        e.path = real;
                    }
                }
            }
        }
    }
    // Only the argument itself can be arg_dir, and only without -d; run queues that kind for
    // listing.
    if (e.have_stat && S_ISDIR(e.st.st_mode)) e.k = explicit_arg && !o.dirs_plain ? kind::arg_dir : kind::dir;
    else if (e.have_stat && S_ISLNK(e.st.st_mode)) e.k = kind::link;
    if (e.have_stat) {
        // Size is rounded up to 512-byte units, and -k halves that, rounding up: 1025 bytes gives
        // 3 blocks, or 2 with -k.
        uint64_t blocks = (static_cast<uint64_t>(e.st.st_size) + 511) / 512;
        if (o.kilo) blocks = (blocks + 1) / 2;
        e.blocks = blocks;
        // The column widens one step at a time while the count has more digits than it holds:
        // above 9999 it needs 5, above 99999 6, and above 999999 7, the cap.
        while (block_width < 7 && blocks > (block_width == 4 ? 9999u : block_width == 5 ? 99999u : 999999u))
            ++block_width;
        // The sum feeds the "total" line; list_dir resets it for each directory.
        total += blocks;
    }
    into.push_back(std::move(e));
    return true;
}

void listing::list_dir(const pending_dir& d, bool header) {
    // A directory that cannot be opened marks the listing failed and prints nothing for it.
    DIR *dir = opendir(d.path.c_str());
    if (!dir) {
        result = 1;
        return;
    }
    std::vector<std::string> names;
    while (struct dirent *de = readdir(dir)) {
        const char *n = de->d_name;
        if (n[0] == '.') {
            bool dot_or_dotdot = !strcmp(n, ".") || !strcmp(n, "..");
            // dots 0 hides every dot name, and dots 1 hides only "." and "..".
            if (o.dots == 0 || (o.dots == 1 && dot_or_dotdot)) continue;
        }
        names.emplace_back(n);
    }
    // All names are read and the directory closed before any status is taken.
    closedir(dir);

    total = 0;
    std::vector<entry> entries;
    entries.reserve(std::min<size_t>(names.size(), 100));
    for (const std::string& n : names) add(entries, n, attach(d.path, n), false);
    sort_entries(entries, o);
    dir_size_here = dir_size_applies(d.path);

    if (o.recursive) {
        std::vector<pending_dir> subs;
        for (const entry& e : entries)
            if (e.have_stat && S_ISDIR(e.st.st_mode) && !e.is_link && e.name != "." && e.name != "..")
                subs.push_back({e.path});
        // Subdirectories are pushed in reverse so popping from the back visits them in sorted
        // order. Each one's own subdirectories are pushed later and so come out first, which makes
        // the walk depth-first.
        for (auto it = subs.rbegin(); it != subs.rend(); ++it) pending.push_back(*it);
    }
    if (header) put(strprintf("%s:\r\n", printable(strip_homedir(d.path.c_str())).c_str()));
    if (o.format == layout::long_ || o.blocks) put(strprintf("total %llu\r\n", static_cast<unsigned long long>(total)));
    print(entries, d.path);
    dir_size_here = false;
    // A blank line separates this directory from the next one's header.
    if (!pending.empty()) put("\r\n");
}

int listing::run(const char *args, int nlst_mode) {
    // LIST defaults to the long format and NLST to one per line; site switches are applied before
    // the client's letters so those can override them.
    o.format = nlst_mode ? layout::one : layout::long_;
    const char *path = ".";
    if (switches[0]) apply_options(o, switches, nullptr);
    apply_options(o, args, &path);
    o.colour = !nlst_mode && color_mode && usecolor;

    char real[KV_PATH_MAX];
    restrict_home(path, real);
    std::vector<entry> args_entries;
    if (o.colour) put("\x1b[0m");
    // The argument is added as explicit, so it always gets its status; a directory is queued, and
    // anything else is printed as a single entry.
    if (add(args_entries, strip_homedir(real), real, true)) {
        entry& e = args_entries.front();
        if (e.k == kind::arg_dir) pending.push_back({e.path});
        else print(args_entries, "");
    }
    // The directory given as the argument has no header line; the
    // subdirectories of a recursive listing have one each.
    bool first = true;
    // Stop, whether from a failed write or from poll, ends the walk between directories.
    while (!pending.empty() && !stop) {
        pending_dir d = std::move(pending.back());
        pending.pop_back();
        list_dir(d, !first);
        first = false;
        poll();
    }
    if (o.colour) put("\x1b[0m");
    // Result is 1 when any entry or directory could not be read.
    return result;
}

} // namespace lsi

int ls(const char *args, int nlst_mode) {
    // The flag is cleared for each call, so list.cpp can test it after every name it passes in.
    ls_write_failed = 0;
    lsi::listing l;
    return l.run(args, nlst_mode);
}
