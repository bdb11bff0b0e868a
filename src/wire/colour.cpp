// The "!" colour codes of reply texts: ANSI sequences for users with colour
// on, nothing for the others.
#include "wire/colour.h"

#include "wire/reply.h"

#include <cstring>

namespace {

// A line never grows past this, matching the limit in the header.
constexpr size_t kMaxLine = 8191;

// The sequence after ESC for a code letter, or null when the letter is no code.
const char *colour_sequence(char c) {
    static const char *const digits[8] = {"[40m", "[41m", "[42m", "[43m", "[44m", "[45m", "[46m", "[47m"};
    static const char *const lower[8] = {"[30m", "[31m", "[32m", "[33m", "[34m", "[35m", "[36m", "[37m"};
    static const char *const upper[8] = {"[1;30m", "[1;31m", "[1;32m", "[1;33m",
                                         "[1;34m", "[1;35m", "[1;36m", "[1;37m"};
    static const char *const blink[6] = {"[5;30m", "[5;31m", "[5;32m", "[5;33m", "[5;34m", "[5;35m"};
    static const char *const bblink[6] = {"[5;1;30m", "[5;1;31m", "[5;1;32m",
                                          "[5;1;33m", "[5;1;34m", "[5;1;35m"};
    if (c == '0') return "[0m";
    if (c == 'Z') return "[1m";
    // In ANSI terms, digits pick background colours, lower case foreground colours and upper case
    // bold ones; the k–p and K–P ranges blink.
    if (c >= '1' && c <= '8') return digits[c - '1'];
    if (c >= 'a' && c <= 'h') return lower[c - 'a'];
    if (c >= 'A' && c <= 'H') return upper[c - 'A'];
    if (c >= 'k' && c <= 'p') return blink[c - 'k'];
    if (c >= 'K' && c <= 'P') return bblink[c - 'K'];
    switch (c) {
    case 'r': return "[5;36m";
    case 'R': return "[5;1;36m";
    case 's': return "[5;37m";
    case 'S': return "[5;1;37m";
    default: return nullptr;
    }
}

} // namespace

std::string colour_expand(const char *text, int colour) {
    std::string out;
    for (const char *p = text; *p && out.size() < kMaxLine; ++p) {
        // "!!" gives one literal '!'.
        if (*p == '!' && p[1] == '!') {
            out += '!';
            ++p;
            continue;
        }
        // A '!' at the end of the text or before a letter that is no code stays as text, as in
        // "Hi!".
        const char *seq = *p == '!' && p[1] ? colour_sequence(p[1]) : nullptr;
        if (!seq) {
            out += *p;
            continue;
        }
        // The code is consumed even when colour is off or there is no room, so codes never show as
        // text.
        ++p;
        size_t n = strlen(seq);
        // A sequence that would pass the cap is dropped whole, never half-written.
        if (colour && out.size() + 1 + n <= kMaxLine) {
            out += '\x1b';
            out += seq;
        }
    }
    return out;
}
