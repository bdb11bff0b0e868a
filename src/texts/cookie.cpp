// cookiefmt: renders one line of site text. The printf specs inside cookies
// are site text, so they are parsed here and rebuilt before use: exactly one
// conversion, no %n, no '*', the value coerced to the conversion's family,
// and every write bounded by the output line.
#include "texts/cookie.h"

#include "accounts/groupfile.h"
#include "accounts/grouprec.h"
#include "accounts/userrec.h"
#include "process/hooks.h"
#include "process/strnames.h"
#include "process/util.h"
#include "texts/cookie_value.h"
#include "texts/cookie_values.h"
#include "wire/reply.h"

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

cookie_context cc;

namespace {

// A conditional's text is rendered again; it holds no ':' and so no further
// complete conditional, but a bound keeps that a promise of the code.
constexpr int kMaxConditionalDepth = 4;
constexpr size_t kMaxSpec = 254;
constexpr size_t kMaxChosenText = 255;
constexpr long kMaxFieldWidth = COOKIE_LINE_MAX - 1;

struct out_line {
    char *buf;
    size_t len = 0;
    bool ended = false; // %LOGOUT: nothing more of the line is rendered
    void put(char c) {
        if (len < COOKIE_LINE_MAX - 1) buf[len++] = c;
        buf[len] = 0;
    }
    void put(std::string_view s) {
        for (char c : s) put(c);
    }
};

enum class conv_family { integer, unsigned_integer, number, text };

// A printf spec rebuilt from site text: the text around the one conversion
// with "%%" kept, and the conversion with our own length modifier.
struct safe_spec {
    std::string before, conversion, after;
    conv_family family = conv_family::text;
    long precision = -1; // none given
};

// Reads a run of digits at s[i]; false when it overflows the field bound.
bool read_digits(std::string_view s, size_t &i, std::string &into) {
    long v = 0;
    while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) {
        v = v * 10 + (s[i] - '0');
        if (v > kMaxFieldWidth) return false;
        into += s[i++];
    }
    return true;
}

bool parse_spec(std::string_view spec, safe_spec &out) {
    int conversions = 0;
    std::string *side = &out.before;
    for (size_t i = 0; i < spec.size(); ++i) {
        if (spec[i] != '%') { *side += spec[i]; continue; }
        if (i + 1 < spec.size() && spec[i + 1] == '%') { *side += "%%"; ++i; continue; }
        if (++conversions > 1) return false;
        std::string conv = "%";
        ++i;
        while (i < spec.size() && strchr("-+ #0'", spec[i])) conv += spec[i++];
        if (!read_digits(spec, i, conv)) return false;
        if (i < spec.size() && spec[i] == '.') {
            conv += spec[i++];
            size_t digits = conv.size();
            if (!read_digits(spec, i, conv)) return false;
            out.precision = strtol(conv.c_str() + digits, nullptr, 10);
        }
        while (i < spec.size() && strchr("hlLqjzt", spec[i])) ++i; // ours replace them
        if (i >= spec.size()) return false;
        char c = spec[i];
        if (strchr("di", c)) { out.family = conv_family::integer; conv += "ll"; }
        else if (strchr("ouxX", c)) { out.family = conv_family::unsigned_integer; conv += "ll"; }
        else if (strchr("eEfFgGaA", c)) out.family = conv_family::number;
        else if (c == 's') out.family = conv_family::text;
        else return false; // %n, '*', %p, %c and anything unknown
        conv += c;
        out.conversion = conv;
        side = &out.after;
    }
    return conversions == 1;
}

long long to_integer(const cookie_value &v) {
    switch (v.kind) {
    case cookie_value::integer: return v.i;
    case cookie_value::number:
        if (std::isnan(v.d)) return 0;
        if (v.d >= 9.2e18) return LLONG_MAX;
        if (v.d <= -9.2e18) return LLONG_MIN;
        return static_cast<long long>(v.d);
    default: return strtoll(v.s.c_str(), nullptr, 10);
    }
}

double to_number(const cookie_value &v) {
    switch (v.kind) {
    case cookie_value::integer: return static_cast<double>(v.i);
    case cookie_value::number: return v.d;
    default: return strtod(v.s.c_str(), nullptr);
    }
}

std::string to_text(const cookie_value &v) {
    char b[64];
    switch (v.kind) {
    case cookie_value::integer: snprintf(b, sizeof b, "%lld", v.i); return b;
    case cookie_value::number: snprintf(b, sizeof b, "%.1f", v.d); return b;
    default: return v.s;
    }
}

// The format was built by parse_spec and takes exactly the one argument
// passed with it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void print_value(out_line &out, std::string_view spec, const cookie_value &v) {
    safe_spec s;
    if (!parse_spec(spec, s)) return;
    std::string fmt = s.before + s.conversion + s.after;
    char b[COOKIE_LINE_MAX];
    switch (s.family) {
    case conv_family::integer:
        snprintf(b, sizeof b, fmt.c_str(), to_integer(v));
        break;
    case conv_family::unsigned_integer: {
        long long x = to_integer(v);
        // Integer cookies are 32-bit: %u of -1 prints 4294967295.
        unsigned long long u = (x >= INT_MIN && x <= INT_MAX)
                                   ? static_cast<uint32_t>(static_cast<int32_t>(x))
                                   : static_cast<unsigned long long>(x);
        snprintf(b, sizeof b, fmt.c_str(), u);
        break;
    }
    case conv_family::number: snprintf(b, sizeof b, fmt.c_str(), to_number(v)); break;
    case conv_family::text: {
        // Text values are names and texts users stored (and the client's
        // host name): cleaned here, so no cookie shows them raw, and cut
        // by the precision only between two characters.
        std::string t = printable(to_text(v));
        if (s.precision >= 0) t.resize(utf8_cut(t, static_cast<size_t>(s.precision)));
        snprintf(b, sizeof b, fmt.c_str(), t.c_str());
        break;
    }
    }
    out.put(std::string_view(b, strnlen(b, sizeof b)));
}
#pragma GCC diagnostic pop

bool user_in_group(const user_rec *u, std::string_view name) {
    if (!u || name.empty()) return false;
    for (int i = 0; i < MAX_GROUPS; ++i)
        if (field(u->groups[i]) == name || field(u->private_groups[i]) == name) return true;
    return false;
}

bool user_has_flag(const user_rec *u, char letter) {
    return u && letter && field(u->flags).find(letter) != std::string_view::npos;
}

void render(const cookie_line &line, int code, const char *in, out_line &out, int depth);

// "%?" conditions ":" true ":" false ":?"; p points after "%?". Returns the
// input position to go on from.
const char *conditional(const cookie_line &line, int code, const char *p, out_line &out,
                        int depth) {
    const cookie_env &env = line.env;
    bool holds = false;
    while (*p && *p != ':') {
        if (*p == '=') {
            const char *name = ++p;
            while (*p && *p != ',' && *p != ':') ++p;
            if (user_in_group(env.user, std::string_view(name, static_cast<size_t>(p - name))))
                holds = true;
        } else {
            if (isalnum(static_cast<unsigned char>(*p)) && user_has_flag(env.user, *p)) holds = true;
            ++p;
        }
    }
    if (!*p) return p;
    const char *t = ++p;
    while (*p && *p != ':') ++p;
    std::string_view when_true(t, static_cast<size_t>(p - t));
    std::string_view when_false;
    const char *rest = p; // the closing ":?" is looked for from here on
    if (*p) {
        const char *f = ++p;
        while (*p && *p != ':') ++p;
        when_false = std::string_view(f, static_cast<size_t>(p - f));
    }
    std::string chosen(holds ? when_true : when_false);
    if (chosen.size() > kMaxChosenText) chosen.resize(kMaxChosenText);
    if (!chosen.empty() && depth < kMaxConditionalDepth) render(line, code, chosen.c_str(), out, depth + 1);
    const char *end = strstr(rest, ":?");
    return end ? end + 2 : rest + strlen(rest);
}

// "%[" spec "]" letter...; p points after "%[".
const char *cookie(const cookie_line &line, const char *p, out_line &out) {
    const char *close = strchr(p, ']');
    if (!close) return p + strlen(p);
    std::string_view spec(p, static_cast<size_t>(close - p));
    if (spec.size() > kMaxSpec) spec = spec.substr(0, kMaxSpec);
    p = close + 1;
    if (!*p) return p;
    cookie_value v = cookie_lookup(line, p);
    if (v.kind == cookie_value::unknown) out.put("%?");
    else if (v.kind != cookie_value::nothing) print_value(out, spec, v);
    return p;
}

void render(const cookie_line &line, int code, const char *in, out_line &out, int depth) {
    const char *p = in;
    while (*p && !out.ended) {
        if (*p != '%') { out.put(*p++); continue; }
        if (strncmp(p, "%LOGOUT", 7) == 0) {
            out.ended = true;
            if (line.env.logout) line.env.logout(code, out.buf);
            return;
        }
        char next = p[1];
        if (!next) return;
        if (next == '%') { out.put('%'); p += 2; }
        else if (next == '?') p = conditional(line, code, p + 2, out, depth);
        else if (next == '[') p = cookie(line, p + 2, out);
        else p += 2;
    }
}

void session_logout(int code, const char *rendered) {
    if (*rendered) lreply(code, "%s", rendered);
    stringreply(code, str::goodbye, 0);
    end_session(0);
}

} // namespace

cookie_env session_cookie_env() {
    return cookie_env{&uf, &gf, &cc, nullptr, session_logout};
}

void cookiefmt(const cookie_env &env, int code, const char *input, char *output,
               const struct stat *file_status) {
    out_line out{output};
    output[0] = 0;
    cookie_line line{env, time(nullptr), file_status};
    render(line, code, input, out, 0);
}

void cookiefmt(int code, const char *input, char *output, struct stat *file_status) {
    cookiefmt(session_cookie_env(), code, input, output, file_status);
}
