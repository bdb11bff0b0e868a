// Typed rendering of site-supplied printf formats (see strfmt.h).
#include "process/strfmt.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Widths and precisions beyond the longest reply line are refused, so a
// hostile string cannot ask snprintf for gigabytes of padding.
constexpr long kMaxField = 8191;

// Flags are copied into the rebuilt spec as written. The apostrophe is the thousands-grouping flag
// that glibc's printf accepts.
bool is_flag(char c) { return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0' || c == '\''; }

// Reads a run of digits; false when it is longer than any field we allow.
bool read_number(const char *&p, long &value) {
    // An empty digit run leaves `p` where it was and gives 0 with true. The bound is checked after
    // each digit, so "8192" is refused at its fourth digit.
    value = 0;
    while (*p >= '0' && *p <= '9') {
        value = value * 10 + (*p - '0');
        if (value > kMaxField) return false;
        ++p;
    }
    return true;
}

// The stored bits are read back at the argument's promoted size. For example, an unsigned 4-byte
// 0xFFFFFFFF printed under %d comes out as -1.
long long as_signed(const fmt_arg &a) {
    switch (a.size) {
    case 1: return static_cast<signed char>(a.u);
    case 2: return static_cast<short>(a.u);
    case 4: return static_cast<int>(a.u);
    default: return static_cast<long long>(a.u);
    }
}

unsigned long long as_unsigned(const fmt_arg &a) {
    // At 8 bytes no mask is built, since shifting by 64 bits is undefined. Otherwise a signed int
    // -1 (size 4) prints under %u as 4294967295.
    if (a.size >= sizeof(unsigned long long)) return a.u;
    return a.u & ((1ULL << (a.size * 8)) - 1);
}

void append(std::string &out, const char *s, size_t n, size_t max) {
    // Once `max` bytes are written, further text is dropped. Parsing still goes on, so a bad
    // conversion later still fails the whole call.
    if (out.size() >= max) return;
    size_t room = max - out.size();
    out.append(s, n < room ? n : room);
}

// A "*" width or precision: the next argument, an integer within the
// bound of a written field.
bool width_argument(std::span<const fmt_arg> args, size_t &next, long &value) {
    if (next >= args.size()) return false;
    const fmt_arg &a = args[next++];
    if (a.kind != fmt_arg::k_signed && a.kind != fmt_arg::k_unsigned) return false;
    long long v = as_signed(a);
    // The bound applies on both sides because a negative width is allowed: it means left
    // alignment.
    if (v > kMaxField || v < -kMaxField) return false;
    value = static_cast<long>(v);
    return true;
}

} // namespace

bool format_checked(std::string &out, const char *fmt, std::span<const fmt_arg> args, size_t max) {
    size_t next = 0;
    // errno is saved before any call here can change it, so %m reports the caller's error rather
    // than one from snprintf or strerror.
    int saved_errno = errno;
    for (const char *p = fmt; *p; ++p) {
        if (*p != '%') {
            append(out, p, 1, max);
            continue;
        }
        ++p;
        if (*p == '%') {
            append(out, "%", 1, max);
            continue;
        }
        std::string spec = "%";
        while (is_flag(*p)) spec += *p++;
        long width = -1, prec = -1;
        const char *digits = p;
        if (*p == '*') {
            // A width from the arguments: an integer, bounded like a
            // written one; a negative one left-aligns, as in printf.
            ++p;
            if (!width_argument(args, next, width)) return false;
            // A negative width becomes the '-' flag plus its magnitude: -5 gives "%-5".
            if (width < 0) spec += '-';
            spec += std::to_string(width < 0 ? -width : width);
        } else {
            if (!read_number(p, width)) return false;
            if (p != digits) spec.append(digits, static_cast<size_t>(p - digits));
        }
        // '$' after the digits is a positional argument; '*' here follows digits or another '*'.
        // Both are refused.
        if (*p == '$' || *p == '*') return false; // positional arguments
        if (*p == '.') {
            ++p;
            spec += '.';
            if (*p == '*') {
                ++p;
                if (!width_argument(args, next, prec)) return false;
                // A negative precision removes the '.' just added, since printf treats such a
                // precision as omitted.
                if (prec < 0) spec.pop_back(); // as if none was given
                else spec += std::to_string(prec);
            } else {
                const char *pd = p;
                if (!read_number(p, prec)) return false;
                // "%.s" keeps the bare '.', which means a precision of zero.
                spec.append(pd, static_cast<size_t>(p - pd));
            }
        }
        // Length modifiers are dropped: the argument's own kind decides.
        while (*p == 'h' || *p == 'l' || *p == 'q' || *p == 'j' || *p == 'z' || *p == 'Z' ||
               *p == 't' || *p == 'L')
            ++p;
        char conv = *p;
        // %m takes no argument, and any flags, width or precision written with it are ignored.
        if (conv == 'm') { // glibc: the error text, no argument
            const char *e = strerror(saved_errno);
            append(out, e, strlen(e), max);
            continue;
        }
        // 'n' is absent from this list, so %n is refused here. A '%' at the very end of the format
        // arrives as conv 0.
        if (conv == 0 || !strchr("diouxXcsfFeEgGaAp", conv)) return false;
        if (next >= args.size()) return false;
        const fmt_arg &a = args[next++];
        // The buffer holds the largest allowed field plus room for sign and prefix. Longer output,
        // such as %f of a huge double, is cut by snprintf and clamped below.
        char buf[kMaxField + 64];
        int n = -1;
        switch (conv) {
        case 'd': case 'i':
            if (a.kind != fmt_arg::k_signed && a.kind != fmt_arg::k_unsigned) return false;
            // "ll" is appended so snprintf reads a long long, which matches what as_signed returns
            // whatever the argument's original size.
            spec += "ll";
            spec += conv;
            n = snprintf(buf, sizeof buf, spec.c_str(), as_signed(a));
            break;
        case 'o': case 'u': case 'x': case 'X':
            if (a.kind != fmt_arg::k_signed && a.kind != fmt_arg::k_unsigned) return false;
            spec += "ll";
            spec += conv;
            n = snprintf(buf, sizeof buf, spec.c_str(), as_unsigned(a));
            break;
        case 'c':
            if (a.kind != fmt_arg::k_signed && a.kind != fmt_arg::k_unsigned) return false;
            spec += 'c';
            // Only the low byte of the value is printed.
            n = snprintf(buf, sizeof buf, spec.c_str(), static_cast<int>(static_cast<unsigned char>(a.u)));
            break;
        case 's':
            if (a.kind != fmt_arg::k_string) return false;
            spec += 's';
            // A string view has no terminating NUL, so it is copied before printing. A null
            // pointer prints as "(null)".
            if (a.s && a.slen != static_cast<size_t>(-1)) {
                std::string view(a.s, a.slen);
                n = snprintf(buf, sizeof buf, spec.c_str(), view.c_str());
            } else {
                n = snprintf(buf, sizeof buf, spec.c_str(), a.s ? a.s : "(null)");
            }
            break;
        case 'p':
            // A string argument may also be printed as a pointer under %p.
            if (a.kind != fmt_arg::k_pointer && a.kind != fmt_arg::k_string) return false;
            spec += 'p';
            n = snprintf(buf, sizeof buf, spec.c_str(), a.p);
            break;
        default: // floating conversions
            if (a.kind != fmt_arg::k_double) return false;
            spec += conv;
            n = snprintf(buf, sizeof buf, spec.c_str(), a.d);
            break;
        }
        if (n < 0) return false;
        // snprintf returns the length it wanted, not the length it wrote, so the count is capped
        // to what the buffer holds.
        size_t len = static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1;
        append(out, buf, len, max);
    }
    return true;
}
