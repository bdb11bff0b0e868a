// Typed printf for site-supplied formats. The numbered reply texts are site
// data, so their printf conversions cannot be trusted to match the arguments
// the code passes. Callers wrap each argument in an `fmt_arg` that records
// its kind; `format_checked` walks the format and renders a conversion only
// when the next argument is of a kind it can print. A `*` width or
// precision takes an integer argument within the same bound as a written
// one. `%n`, positional arguments and unknown conversions are refused.
#pragma once
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

struct fmt_arg {
    enum kind_t : unsigned char { k_signed, k_unsigned, k_double, k_string, k_pointer };
    kind_t kind = k_signed;
    unsigned char size = sizeof(int); // bytes of an integer argument after promotion
    size_t slen = static_cast<size_t>(-1); // length of a string view; -1: NUL-terminated
    union {
        long long i;
        unsigned long long u;
        double d;
        const char *s;
        const void *p;
    };
    fmt_arg() : i(0) {}
};

template <class T> fmt_arg make_fmt_arg(const T &v) {
    using D = std::decay_t<T>;
    fmt_arg a;
    if constexpr (std::is_same_v<D, std::string>) {
        a.kind = fmt_arg::k_string;
        a.s = v.c_str();
    } else if constexpr (std::is_same_v<D, std::string_view>) {
        a.kind = fmt_arg::k_string;
        a.s = v.data();
        a.slen = v.size();
    } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
        a.kind = fmt_arg::k_string;
        a.s = nullptr;
    } else if constexpr (std::is_same_v<D, char *> || std::is_same_v<D, const char *> ||
                         std::is_same_v<D, unsigned char *> ||
                         std::is_same_v<D, const unsigned char *>) {
        a.kind = fmt_arg::k_string;
        a.s = reinterpret_cast<const char *>(+v);
    } else if constexpr (std::is_pointer_v<D>) {
        a.kind = fmt_arg::k_pointer;
        a.p = static_cast<const void *>(v);
    } else if constexpr (std::is_floating_point_v<D>) {
        static_assert(sizeof(D) <= sizeof(double), "long double is not a reply argument");
        a.kind = fmt_arg::k_double;
        a.d = static_cast<double>(v);
    } else if constexpr (std::is_enum_v<D>) {
        return make_fmt_arg(static_cast<std::underlying_type_t<D>>(v));
    } else if constexpr (std::is_integral_v<D>) {
        // Variadic promotion: everything narrower than int arrives as int.
        if constexpr (sizeof(D) < sizeof(int)) {
            a.kind = fmt_arg::k_signed;
            a.size = sizeof(int);
            a.i = static_cast<int>(v);
        } else if constexpr (std::is_signed_v<D>) {
            a.kind = fmt_arg::k_signed;
            a.size = sizeof(D);
            a.i = static_cast<long long>(v);
        } else {
            a.kind = fmt_arg::k_unsigned;
            a.size = sizeof(D);
            a.u = static_cast<unsigned long long>(v);
        }
    } else {
        static_assert(sizeof(D) == 0, "unsupported reply argument type");
    }
    return a;
}

// Appends the formatted text to `out`, at most `max` bytes in all. Returns
// false (and leaves `out` unspecified) when a conversion does not fit its
// argument, arguments are missing, or the format uses a refused feature.
bool format_checked(std::string &out, const char *fmt, std::span<const fmt_arg> args, size_t max);
