// Shell-style expansion of LIST and NLST arguments.
//
// The pattern is walked component by component. Literal text is copied into
// the path being built; a component with a wildcard is matched against the
// entries of the directory built so far (with `match`, which is iterative, so
// no pattern can make the matching itself exponential); a brace group is
// expanded into its alternatives, each of which is expanded in turn. Every
// step that could multiply the work (results, bytes, brace alternatives, path
// length) has a cap, and the first cap reached stops the whole expansion.
#include "files/glob.h"

#include "accounts/membership.h"
#include "process/globals.h"
#include "process/realpath.h"
#include "process/wildcard.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

const char *globerr;

namespace {

bool is_glob_char(char c) { return c == '`' || c == '{' || c == '[' || c == '*' || c == '?'; }

// The site path of a client path when it lies inside the home and no
// private-path rule closes it; false otherwise (or when it cannot be
// resolved), which callers treat like a missing file. So a glob tells a
// private directory apart from a missing one no more than a listing does.
bool confined(const std::string& client, char *out) {
    kv_real_path(client.empty() ? "." : client.c_str(), out, 1);
    return *out && check_home(out) && check_gpath(out);
}

bool confined_stat(const std::string& client, struct stat *st) {
    char real[KV_PATH_MAX];
    return confined(client, real) && stat(real, st) == 0;
}

// Index just past the "]" of a class starting at i, or i + 1 when the class
// is not closed (the "[" then stands for itself while scanning).
size_t skip_class(std::string_view p, size_t i) {
    size_t j = p.find(']', i + 1);
    return j == std::string_view::npos ? i + 1 : j + 1;
}

// End of the component starting at `from`: the first "/" outside braces and
// classes, or the end of the pattern.
size_t component_end(std::string_view p, size_t from) {
    int depth = 0;
    for (size_t i = from; i < p.size();) {
        char c = p[i];
        if (c == '[') { i = skip_class(p, i); continue; }
        if (c == '{') ++depth;
        else if (c == '}' && depth > 0) --depth;
        else if (c == '/' && depth == 0) return i;
        ++i;
    }
    return p.size();
}

// Index of the "}" balancing the "{" at `open`, npos when unbalanced.
size_t closing_brace(std::string_view p, size_t open) {
    int depth = 0;
    for (size_t i = open; i < p.size();) {
        char c = p[i];
        if (c == '[') { i = skip_class(p, i); continue; }
        if (c == '{') ++depth;
        else if (c == '}' && --depth == 0) return i;
        ++i;
    }
    return std::string_view::npos;
}

class expansion {
public:
    expansion() {
        // A huge stack limit would make ARG_MAX (a quarter of it) huge too;
        // the usual 2 MiB is plenty for a listing.
        long arg_max = sysconf(_SC_ARG_MAX);
        if (arg_max < 4096) arg_max = 4096;
        if (arg_max > kGlobArgMax) arg_max = kGlobArgMax;
        capacity_ = static_cast<size_t>(arg_max) / 6;
        budget_ = static_cast<size_t>(arg_max) - 4;
    }

    std::vector<std::string> out;
    size_t matches = 0;

    void run(std::string_view pattern) {
        expand(pattern, false);
        sort_new();
    }

private:
    std::string path_; // the client path built so far
    size_t capacity_, budget_, used_ = 0, alternatives_ = 0, sorted_ = 0, work_ = 0;

    bool failed() const { return globerr != nullptr; }

    // "." and ".." match ".*" in every directory, so ".*/.*/.*/..." walks
    // 2^n roads through the same few directories: the walk itself is
    // bounded, not only what it yields. Each directory read and each name
    // looked up costs the components of the path resolved for it.
    bool spend() {
        work_ += 1 + static_cast<size_t>(std::count(path_.begin(), path_.end(), '/'));
        if (work_ <= kGlobMaxWork) return true;
        globerr = "Arguments too long";
        return false;
    }

    void add(const std::string& p, bool counted) {
        if (out.size() >= capacity_ - 1 || used_ + p.size() + 1 > budget_) {
            globerr = "Arguments too long";
            return;
        }
        used_ += p.size() + 1;
        out.push_back(p);
        if (counted) ++matches;
    }

    bool append(std::string_view s) {
        if (path_.size() + s.size() > kGlobPathMax) {
            globerr = "Pathname too long";
            return false;
        }
        path_ += s;
        return true;
    }

    void sort_new() {
        std::sort(out.begin() + static_cast<long>(sorted_), out.end());
        sorted_ = out.size();
    }

    // `globbed`: a wildcard component was matched on the way to this point,
    // so literal text from here on names files that must exist.
    void expand(std::string_view p, bool globbed) {
        size_t saved = path_.size();
        size_t i = 0;
        if (!p.empty() && p[0] == '~' && path_.empty()) {
            // The client's root; "~/x" must not become "//x".
            if (!append("/")) return;
            i = 1;
            if (i < p.size() && p[i] == '/') ++i;
        }
        size_t start = i;
        while (i < p.size() && !is_glob_char(p[i])) ++i;
        if (!append(p.substr(start, i - start))) { path_.resize(saved); return; }
        if (i == p.size()) {
            struct stat st;
            if (!globbed) add(path_, false);
            else if (spend() && confined_stat(path_, &st)) add(path_, true);
            path_.resize(saved);
            return;
        }
        // Back to the start of the component holding the wildcard.
        size_t comp = i;
        while (comp > start && p[comp - 1] != '/') --comp;
        path_.resize(path_.size() - (i - comp));
        if (p[i] == '{') braces(p.substr(comp), globbed);
        else match_dir(p.substr(comp), globbed);
        path_.resize(saved);
    }

    void braces(std::string_view p, bool globbed) {
        size_t open = p.find('{');
        size_t close = closing_brace(p, open);
        if (close == std::string_view::npos) return;
        std::string_view prefix = p.substr(0, open), body = p.substr(open + 1, close - open - 1),
                         rest = p.substr(close + 1);
        int depth = 0;
        size_t alt = 0;
        for (size_t i = 0; i <= body.size() && !failed();) {
            char c = i < body.size() ? body[i] : ',';
            if (c == '[' && i < body.size()) { i = skip_class(body, i); continue; }
            if (c == '{') ++depth;
            else if (c == '}') --depth;
            else if (c == ',' && depth == 0) {
                if (++alternatives_ > kGlobMaxAlternatives) {
                    globerr = "Arguments too long";
                    return;
                }
                std::string text(prefix);
                text += body.substr(alt, i - alt);
                text += rest;
                expand(text, globbed);
                sort_new();
                alt = i + 1;
            }
            ++i;
        }
    }

    void match_dir(std::string_view p, bool globbed) {
        size_t end = component_end(p, 0);
        std::string comp(p.substr(0, end));
        bool descend = end < p.size();
        std::string_view rest = descend ? p.substr(end + 1) : std::string_view();

        if (!spend()) return;
        char real[KV_PATH_MAX];
        bool inside = confined(path_, real);
        DIR *dir = inside ? opendir(real) : nullptr;
        if (!dir) {
            if (!globbed || (inside && errno == ENOTDIR)) globerr = "Bad directory components";
            return;
        }
        // Names first, directory closed before descending: deep patterns
        // must not hold one descriptor per level.
        std::vector<std::string> names;
        while (struct dirent *e = readdir(dir)) {
            if (e->d_ino == 0) continue;
            if (!match(e->d_name, comp.c_str())) continue;
            if (names.size() >= capacity_) {
                globerr = "Arguments too long";
                break;
            }
            names.emplace_back(e->d_name);
        }
        closedir(dir);

        size_t saved = path_.size();
        for (const std::string& name : names) {
            if (failed()) break;
            if (!append(name)) break;
            if (!descend) {
                add(path_, true);
            } else if (append("/")) {
                struct stat st;
                if (!spend()) break;
                if (confined_stat(path_, &st) && S_ISDIR(st.st_mode)) {
                    if (rest.empty()) add(path_, true);
                    else expand(rest, true);
                }
            }
            path_.resize(saved);
        }
    }
};

} // namespace

std::optional<std::vector<std::string>> ftpglob(const char *pattern) {
    globerr = nullptr;
    std::string_view p(pattern);
    bool braces = (!p.empty() && p[0] == '~') || p.find('{') != std::string_view::npos;
    bool wild = p.find_first_of("`[*?") != std::string_view::npos;
    if (p == "{" || p == "{}") braces = wild = false;
    if (!braces && !wild) return std::vector<std::string>{std::string(p)};

    expansion ex;
    ex.run(p);
    if (ex.matches == 0 && wild && !globerr) return std::nullopt;
    return std::move(ex.out);
}
