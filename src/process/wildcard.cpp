#include "process/wildcard.h"

#include <bitset>
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

using uc = unsigned char;

int lower(int c) { return std::tolower(static_cast<uc>(c)); }
int upper(int c) { return std::toupper(static_cast<uc>(c)); }

// "[x-y]": exactly five characters, "-" third and "]" fifth.
bool is_range(const char *p) {
    return p[0] == '[' && p[1] && p[2] == '-' && p[3] && p[4] == ']';
}

bool chars_equal(int a, int b, int cs) { return cs ? a == b : lower(a) == lower(b); }

} // namespace

// A single pass: "*" takes the first text character that can continue the
// pattern and never looks back. Site admins write their rights lines against
// exactly this behaviour, so it must not be "improved" into a backtracking
// matcher.
int compare(const char *p, const char *t, int cs) {
    if (!*p) return 1;
    const char *start = t;
    while (*p && *t) {
        switch (*p) {
        case '?':
            break;
        case '[':
            if (!is_range(p)) return 0;
            if (static_cast<uc>(*t) < static_cast<uc>(p[1]) || static_cast<uc>(*t) > static_cast<uc>(p[3]))
                return 0;
            p += 4;
            break;
        case '*': {
            if (t == start) {
                if (*t == '.') return 0;
                ++t;
            }
            const char *n = p + 1;
            if (!*n) return 1;
            int width = 1;
            auto fits = [&](int c) -> bool {
                if (*n == '?' || *n == '*') return true;
                if (*n == '[') {
                    if (cs) return c >= static_cast<uc>(n[1]) && c <= static_cast<uc>(n[3]);
                    int lo = upper(n[1]), hi = upper(n[3]);
                    if (c >= lo && c <= hi) return true;
                    return c >= lower(lo) && c <= lower(hi);
                }
                return cs ? c == static_cast<uc>(*n) : (c == upper(*n) || c == lower(*n));
            };
            if (*n == '[') {
                if (!is_range(n)) return 0;
                width = 5;
            }
            while (*t && !fits(static_cast<uc>(*t))) ++t;
            if (!*t) return 0;
            p = n + width - 1;
            break;
        }
        default:
            if (!chars_equal(static_cast<uc>(*p), static_cast<uc>(*t), cs)) return 0;
        }
        ++p;
        ++t;
    }
    if (chars_equal(static_cast<uc>(*p), static_cast<uc>(*t), cs) && !*p) return 1;
    return std::strcmp(p, "*") == 0;
}

int comparedir(const char *pattern, const char *dir, int cs) {
    size_t n = std::strlen(dir);
    if (n && dir[n - 1] == '/') return compare(pattern, dir, cs);
    std::string with_slash(dir);
    with_slash += '/';
    return compare(pattern, with_slash.c_str(), cs);
}

int statsection_match(const char *patterns, const char *path) {
    std::string_view all(patterns, strnlen(patterns, 20480));
    if (all.empty()) return 0;
    static constexpr std::string_view sep = "[:and:]";
    size_t pos = 0;
    for (;;) {
        size_t end = all.find(sep, pos);
        std::string alt(all.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
        if (compare(alt.c_str(), path, 0)) return 1;
        if (end == std::string_view::npos) return 0;
        pos = end + sep.size();
    }
}

namespace {

// Brace groups are expanded up front into plain alternatives so that the
// star matcher below can stay iterative. A pattern that would expand into
// more than this many alternatives matches nothing.
constexpr size_t max_alternatives = 256;
// The expansion steps one pattern may take. Counting alternatives is not
// enough: a branch that ends in an unbalanced "{" yields nothing, so
// "{,}{,}...{,}x{" walks 2^n branches without producing one.
constexpr size_t max_expansion_steps = 4 * max_alternatives;

// Index of the "}" that balances the "{" at `open`, skipping [...] classes;
// npos when unbalanced.
size_t closing_brace(std::string_view p, size_t open) {
    int depth = 0;
    for (size_t i = open; i < p.size(); ++i) {
        if (p[i] == '[') {
            size_t j = p.find(']', i + 1);
            if (j == std::string_view::npos) return std::string_view::npos;
            i = j;
        } else if (p[i] == '{') {
            ++depth;
        } else if (p[i] == '}') {
            if (--depth == 0) return i;
        }
    }
    return std::string_view::npos;
}

bool expand_braces(std::string_view p, std::vector<std::string>& out, size_t& steps) {
    if (++steps > max_expansion_steps) return false;
    size_t open = p.find('{');
    // "{" and "{}" on their own are literal.
    if (open == std::string_view::npos || p == "{" || p == "{}") {
        if (out.size() >= max_alternatives) return false;
        out.emplace_back(p);
        return true;
    }
    size_t close = closing_brace(p, open);
    if (close == std::string_view::npos) return true; // unbalanced: nothing
    std::string_view prefix = p.substr(0, open), body = p.substr(open + 1, close - open - 1),
                     rest = p.substr(close + 1);
    int depth = 0;
    size_t alt_start = 0;
    for (size_t i = 0; i <= body.size(); ++i) {
        char c = i < body.size() ? body[i] : ',';
        if (c == '[') {
            size_t j = body.find(']', i + 1);
            if (j != std::string_view::npos) { i = j; continue; }
        }
        if (c == '{') ++depth;
        else if (c == '}') --depth;
        else if (c == ',' && depth == 0) {
            std::string alt(prefix);
            alt += body.substr(alt_start, i - alt_start);
            alt += rest;
            if (!expand_braces(alt, out, steps)) return false;
            alt_start = i + 1;
        }
    }
    return true;
}

// Matches one pattern character (or class) at `p` against byte c; sets
// `len` to the pattern characters used.
bool one_char(const std::string& p, size_t i, uc c, size_t& len) {
    if (p[i] == '?') { len = 1; return true; }
    if (p[i] == '/') { len = 1; return false; }
    if (p[i] != '[') { len = 1; return static_cast<uc>(p[i]) == c; }
    bool hit = false;
    size_t j = i + 1;
    for (; j < p.size() && p[j] != ']'; ++j) {
        uc lo = static_cast<uc>(p[j]);
        if (j + 2 < p.size() && p[j + 1] == '-' && p[j + 2] != ']') {
            uc hi = static_cast<uc>(p[j + 2]);
            if (c >= lo && c <= hi) hit = true;
            j += 2;
        } else if (c == lo) {
            hit = true;
        }
    }
    len = (j < p.size() ? j + 1 : j) - i;
    return hit;
}

// Iterative glob: on a mismatch go back to the last "*" and let it take one
// more character. Each star restart advances the name, so the work is
// bounded by name length times pattern length.
bool glob_one(const std::string& p, std::string_view name) {
    size_t pi = 0, ni = 0;
    size_t star_p = std::string::npos, star_n = 0;
    while (ni < name.size()) {
        if (pi < p.size() && p[pi] == '*') {
            star_p = ++pi;
            star_n = ni;
            continue;
        }
        size_t len = 0;
        if (pi < p.size() && one_char(p, pi, static_cast<uc>(name[ni]), len)) {
            pi += len;
            ++ni;
            continue;
        }
        if (star_p == std::string::npos) return false;
        pi = star_p;
        ni = ++star_n;
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    return pi == p.size();
}

} // namespace

namespace {

constexpr size_t max_cover_pairs = 64;

// One step of a glob: a "*", or the set of bytes one position admits.
struct glob_step {
    bool star;
    std::bitset<256> admits;
};

// The steps of a brace-free pattern, each position judged by the matcher's
// own one_char so that both read a pattern alike.
std::vector<glob_step> glob_steps(const std::string& p) {
    std::vector<glob_step> steps;
    for (size_t i = 0; i < p.size();) {
        if (p[i] == '*') {
            steps.push_back({true, {}});
            ++i;
            continue;
        }
        glob_step s{false, {}};
        size_t len = 1;
        for (int c = 0; c < 256; ++c) s.admits[c] = one_char(p, i, static_cast<uc>(c), len);
        steps.push_back(s);
        i += len;
    }
    return steps;
}

// Whether every name `inner` admits is admitted by `outer` too. Sound but not
// complete: a "*" of inner facing a single position of outer counts as not
// covered, though a few such pairs are.
bool steps_cover(const std::vector<glob_step>& outer, const std::vector<glob_step>& inner) {
    const size_t w = outer.size() + 1;
    // 0 unknown, 1 covered, 2 not; indexed [inner position * w + outer position].
    std::vector<unsigned char> memo((inner.size() + 1) * w, 0);
    auto covers = [&](auto& self, size_t i, size_t o) -> bool {
        unsigned char& m = memo[i * w + o];
        if (m) return m == 1;
        bool r;
        if (i == inner.size()) {
            r = true;
            for (size_t k = o; k < outer.size(); ++k) r = r && outer[k].star;
        } else if (o == outer.size()) {
            r = false;
        } else if (outer[o].star) {
            // Outer's "*" takes nothing, or takes what inner's next step makes.
            r = self(self, i, o + 1) || self(self, i + 1, o);
        } else if (inner[i].star) {
            r = false;
        } else {
            r = (inner[i].admits & ~outer[o].admits).none() && self(self, i + 1, o + 1);
        }
        m = r ? 1 : 2;
        return r;
    };
    return covers(covers, 0, 0);
}

} // namespace

int glob_covers(const char *outer, const char *inner) {
    if (std::strcmp(outer, inner) == 0) return 1;
    // A leading "." is admitted only by a pattern that starts with one.
    if (inner[0] == '.' && outer[0] != '.') return 0;
    std::vector<std::string> outer_alts, inner_alts;
    size_t outer_steps_taken = 0, inner_steps_taken = 0;
    if (!expand_braces(outer, outer_alts, outer_steps_taken) || !expand_braces(inner, inner_alts, inner_steps_taken))
        return 0;
    // Each pair of alternatives is compared on its own: many braces would
    // make that slow, and such masks are rare enough to be left alone.
    if (outer_alts.empty() || inner_alts.empty() || outer_alts.size() * inner_alts.size() > max_cover_pairs)
        return 0;
    std::vector<std::vector<glob_step>> outer_steps;
    for (const auto& alt : outer_alts) outer_steps.push_back(glob_steps(alt));
    for (const auto& alt : inner_alts) {
        std::vector<glob_step> steps = glob_steps(alt);
        // A position nothing passes makes a pattern that admits nobody: an
        // odd mask, left alone.
        for (const glob_step& s : steps)
            if (!s.star && s.admits.none()) return 0;
        bool covered = false;
        for (const auto& o : outer_steps) covered = covered || steps_cover(o, steps);
        if (!covered) return 0;
    }
    return 1;
}

int match(const char *name, const char *pattern) {
    if (name[0] == '.' && pattern[0] != '.') return 0;
    // Callers walk whole lists (dupe records, masks) with one pattern: its
    // expansion is kept for the next call.
    static std::string last_pattern;
    static std::vector<std::string> alts;
    static bool expanded = false;
    if (!expanded || last_pattern != pattern) {
        last_pattern = pattern;
        alts.clear();
        size_t steps = 0;
        expanded = true;
        if (!expand_braces(pattern, alts, steps)) alts.clear();
    }
    std::string_view n(name);
    for (const auto& alt : alts)
        if (glob_one(alt, n)) return 1;
    return 0;
}
