// Path resolution and home confinement.
//
// Paths are resolved component by component: "." is dropped, ".." removes
// the last resolved component (but never climbs out of the home directory
// once the walk has reached it), and with link resolution each component is
// read as a symbolic link and its target spliced into the walk. Working on
// components rather than on text keeps a ".." after a link consistent with
// what the kernel will do, and makes the home test a component test.
#include "process/realpath.h"

#include "process/globals.h"
#include "process/util.h"

#include <deque>
#include <string>
#include <string_view>
#include <unistd.h>

int symlinkcount;

namespace {

constexpr const char *kTooManyLinks = "/toomanysymlinks";

// A directory path without trailing slashes; the root stays "/".
std::string_view strip_slashes(std::string_view p) {
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    return p;
}

bool is_under(std::string_view path, std::string_view base) {
    base = strip_slashes(base);
    if (base.empty()) return false;
    if (base == "/") return !path.empty() && path[0] == '/';
    if (path.substr(0, base.size()) != base) return false;
    return path.size() == base.size() || path[base.size()] == '/';
}

void push_components(std::deque<std::string>& todo, std::string_view text) {
    // Components go in front of what is left, in their own order.
    std::deque<std::string> parts;
    size_t i = 0;
    while (i < text.size()) {
        size_t j = text.find('/', i);
        if (j == std::string_view::npos) j = text.size();
        if (j > i) parts.emplace_back(text.substr(i, j - i));
        i = j + 1;
    }
    todo.insert(todo.begin(), parts.begin(), parts.end());
}

enum class walk_result { ok, too_long, too_many_links };

struct walker {
    std::string floor;   // ".." at exactly this path stays put ("" none)
    bool follow = false; // read each component as a symbolic link
    int links = 0;
    std::string out;     // "" is the root

    walk_result run(std::string_view path) {
        std::deque<std::string> todo;
        push_components(todo, path);
        while (!todo.empty()) {
            std::string c = std::move(todo.front());
            todo.pop_front();
            if (c == ".") continue;
            if (c == "..") {
                if (!floor.empty() && out == floor) continue;
                size_t slash = out.rfind('/');
                out.resize(slash == std::string::npos ? 0 : slash);
                continue;
            }
            size_t mark = out.size();
            out += '/';
            out += c;
            if (out.size() >= KV_PATH_MAX) return walk_result::too_long;
            if (!follow) continue;
            char target[KV_PATH_MAX];
            ssize_t n = ::readlink(out.c_str(), target, sizeof target);
            if (n < 0) continue; // not a link, or nothing there yet
            if (static_cast<size_t>(n) >= sizeof target) return walk_result::too_long;
            if (++links > KV_MAX_SYMLINKS) return walk_result::too_many_links;
            // Absolute targets are site paths, counted from the site root;
            // relative ones from the directory that holds the link.
            out.resize(target[0] == '/' ? 0 : mark);
            push_components(todo, std::string_view(target, static_cast<size_t>(n)));
            if (todo.size() > KV_PATH_MAX) return walk_result::too_long;
        }
        return walk_result::ok;
    }
};

char *finish(const walker& w, walk_result r, char *out, size_t size) {
    if (r == walk_result::too_many_links)
        kv_strncpy(out, kTooManyLinks, size);
    else if (r == walk_result::too_long || w.out.size() >= size)
        kv_strncpy(out, "", size);
    else
        kv_strncpy(out, w.out.empty() ? "/" : w.out.c_str(), size);
    return out;
}

} // namespace

char *kv_readlink(const char *path, char *out, size_t size) {
    walker w;
    w.follow = true;
    walk_result r = w.run(path);
    symlinkcount = w.links;
    return finish(w, r, out, size);
}

char *kv_real_path(const char *path, char *out, int resolve_links) {
    symlinkcount = 0;
    std::string joined;
    if (path[0] == '/') {
        while (*path == '/') ++path;
        joined = home;
    } else {
        joined = currentdir;
    }
    if (joined.empty() || joined.back() != '/') joined += '/';
    joined += path;
    if (joined.size() >= KV_PATH_MAX) return finish(walker{}, walk_result::too_long, out, KV_PATH_MAX);

    walker w;
    w.floor = std::string(strip_slashes(home));
    if (w.floor == "/") w.floor.clear();
    w.follow = resolve_links != 0;
    walk_result r = w.run(joined);
    symlinkcount = w.links;
    return finish(w, r, out, KV_PATH_MAX);
}

int check_home(const char *path) { return is_under(path, home) ? 1 : 0; }

char *restrict_home(const char *path, char *out) {
    char resolved[KV_PATH_MAX];
    kv_real_path(path, resolved, 1);
    kv_strncpy(out, check_home(resolved) ? resolved : home, KV_PATH_MAX);
    return out;
}
