#include "process/util.h"

#include <gtest/gtest.h>
#include <string>

struct clean_case { std::string in, want; };

TEST(Printable, UnicodeTable) {
    const clean_case cases[] = {
        // Kept: ASCII, and well-formed UTF-8 of one to four bytes, up to
        // the last code point.
        {"plain name-1.0", "plain name-1.0"},
        {"caf\xc3\xa9 \xc2\xa0\xc2\xbf", "caf\xc3\xa9 \xc2\xa0\xc2\xbf"},  // U+00A0 is the first after C1
        {"\xd0\x9c\xd0\xb8\xd1\x80", "\xd0\x9c\xd0\xb8\xd1\x80"},
        {"\xe6\x97\xa5\xe6\x9c\xac \xe2\x82\xac", "\xe6\x97\xa5\xe6\x9c\xac \xe2\x82\xac"},
        {"\xf0\x9f\x8e\xb5 \xf4\x8f\xbf\xbf", "\xf0\x9f\x8e\xb5 \xf4\x8f\xbf\xbf"},
        {"\xed\x9f\xbf\xee\x80\x80", "\xed\x9f\xbf\xee\x80\x80"},          // either side of the surrogates
        // C0 controls and DEL.
        {std::string("a\0b", 3), "a?b"},
        {"\x1b[2J\x07\r\n\t\x7f", "?[2J?????"},
        // C1 controls written as UTF-8 (U+0080 to U+009F): one '?' each.
        {"x\xc2\x80y\xc2\x9b" "2J", "x?y?2J"},
        {"end\xc2\x9f" "C1", "end?C1"},  // U+009F, the last of them
        // Bare bytes 0x80-0x9f (C1 of the one-byte charsets): stray
        // continuation bytes, one '?' each.
        {"c1\x9b" "2J\x85", "c1?2J?"},
        {"\x80\xbf", "??"},
        // Overlong forms.
        {"\xc0\xaf\xc1\xbf", "????"},
        {"\xe0\x80\xaf", "???"},
        {"\xf0\x80\x80\xaf", "????"},
        // Surrogates, and beyond U+10FFFF.
        {"\xed\xa0\x80", "???"},
        {"\xed\xbf\xbf", "???"},
        {"\xf4\x90\x80\x80", "????"},
        {"\xf5\x80\x80\x80\xff\xfe", "??????"},
        // Truncated sequences, at the end and before other text.
        {"ok\xe2\x82", "ok??"},
        {"\xe2\x82" "A", "??A"},
        {"\xf0\x9f\x8e" "\xc3\xa9", "???\xc3\xa9"},
        {"\xc3", "?"},
    };
    for (const auto& c : cases) {
        std::string got = printable(c.in);
        EXPECT_EQ(got, c.want) << "input bytes: " << testing::PrintToString(c.in);
        EXPECT_LE(got.size(), c.in.size());
        EXPECT_EQ(printable(got), got); // once is enough
    }
}

TEST(Utf8Cut, NeverSplitsACharacter) {
    struct cut_case { std::string text; size_t max, want; };
    const cut_case cases[] = {
        {"abcdef", 3, 3},
        {"ab", 5, 2},
        {"a\xc3\xa9z", 2, 1},          // would split the é
        {"a\xc3\xa9z", 3, 3},
        {"\xe2\x82\xac\xe2\x82\xac", 4, 3},
        {"\xe2\x82\xac\xe2\x82\xac", 5, 3},
        {"\xf0\x9f\x8e\xb5x", 3, 0},
        {"\x80\x80\x80\x80\x80", 2, 2}, // no character to keep whole: cut where asked
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_cut(c.text, c.max), c.want) << testing::PrintToString(c.text) << " " << c.max;
}
