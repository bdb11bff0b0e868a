// The listing families: a family letter and a second letter pick a slot of
// the cookie context that the listing filled for the current row.
#include "texts/cookie_slots.h"

#include "process/util.h"
#include "texts/cookie_format.h"
#include "texts/cookie_value.h"
#include "texts/display.h"

#include <cstdlib>
#include <cstring>

time_t online_login, online_idle, online_xfer;

namespace {

// Pairs of (second letter, slot digit) printed as text.
struct family_map {
    char family;
    const char *text_slots;
};
constexpr family_map kTextSlots[] = {
    {'W', "a1d0g6h2p5s9t3u4x7y8"},
    {'N', "D0a4d1m3s2"},
    {'K', "D1N6a5d0n3r4s2"},
    {'L', "u0g1t2i3o4s7"},
    {'o', "u0g1t2D3M4Y5m6"},
    {'G', "N5b5d2t2f0g4m3u3n6s6p7"},
    {'Z', "B0F1u3b5f6g7"},
    {'g', "u0t6a5"},
};
// The group information family also reads slots as numbers and integers.
constexpr const char *kGroupNumbers = "m0n1b2c4A7W7";
constexpr const char *kGroupIntegers = "f1x2g3y3k4l5";

int find_slot(const char *pairs, char letter) {
    for (const char *q = pairs; q[0] && q[1]; q += 2)
        if (q[0] == letter) return q[1] - '0';
    return -1;
}

std::string slot_text(const cookie_context &cc, int n) { return std::string(field(cc.s[n])); }
double slot_number(const cookie_context &cc, int n) { return strtod(slot_text(cc, n).c_str(), nullptr); }
long long slot_integer(const cookie_context &cc, int n) {
    return static_cast<int32_t>(strtol(slot_text(cc, n).c_str(), nullptr, 10));
}

// A share in percent; an empty total shows 0.0.
double percent(double part, double whole) { return whole != 0 ? 100.0 * part / whole : 0.0; }

cookie_value special(cookie_context &cc, char family, char c) {
    switch (family) {
    case 'W':
        if (c == 'I') return cookie_value::of_text(hms_format(online_xfer));
        if (c == 'i') return cookie_value::of_text(hms_format(online_idle));
        if (c == 'o') return cookie_value::of_text(hms_format(online_login));
        break;
    case 'L':
        if (c == 'U' || c == 'D') {
            int n = c == 'U' ? 5 : 6;
            // The slot holds the byte count; the size text replaces it.
            return cookie_value::of_text(hrsize(cc.s[n], 1));
        }
        break;
    case 'o': return cookie_value::none();
    case 'Z':
        if (c == 'P') return cookie_value::of_number(percent(slot_number(cc, 8), slot_number(cc, 4)));
        if (c == 'p') return cookie_value::of_number(percent(slot_number(cc, 2), slot_number(cc, 4)));
        break;
    case 'g': {
        int n = find_slot(kGroupNumbers, c);
        if (n >= 0) return cookie_value::of_number(slot_number(cc, n));
        n = find_slot(kGroupIntegers, c);
        if (n >= 0) return cookie_value::of_int(slot_integer(cc, n));
        if (c == 'h')
            return cookie_value::of_text(slot_integer(cc, 7) == -1 ? "Unlimited" : slot_text(cc, 7));
        if (c == 'i' || c == 'j') {
            int slot = c == 'i' ? 8 : 9;
            long long v = slot_integer(cc, slot);
            return cookie_value::of_text(v == -2 ? "Disabled" : v == -1 ? "Unlimited" : slot_text(cc, slot));
        }
        break;
    }
    }
    return cookie_value{};
}

} // namespace

cookie_value cookie_slot_lookup(cookie_context &cc, char family, const char *&p) {
    for (const family_map &f : kTextSlots) {
        if (f.family != family) continue;
        if (!*p) return cookie_value{};
        char c = *p++;
        int n = find_slot(f.text_slots, c);
        if (n >= 0) return cookie_value::of_text(slot_text(cc, n));
        return special(cc, family, c);
    }
    return cookie_value{};
}
