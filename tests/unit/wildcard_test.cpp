/*
 * Pins the results of the wildcard routines compare, comparedir, statsection_match and match
 * against fixed tables. Two tests bound their running time on inputs built to blow up backtracking
 * and brace expansion.
 */
#include "process/wildcard.h"

#include <chrono>
#include <gtest/gtest.h>
#include <string>

// Each row holds the pattern, the text, the cs flag passed to compare and the expected return.
struct compare_case { const char *pattern, *text; int cs, want; };

TEST(Compare, SinglePassRules) {
    const compare_case cases[] = {
        {"*", ".profile", 0, 0}, {"*", "a", 0, 1},      {"*", "", 0, 1},
        {"*abc", "abc", 0, 0},   {"*bc", "abc", 0, 1},  {"a*c", "abc", 0, 1},
        {"a*c", "abcbc", 0, 0},  {"a*bd", "abcbd", 0, 0}, {"/SITE/*", "/site/x", 0, 1},
        {"/SITE/*", "/site/x", 1, 0}, {"[a-c]x", "bx", 0, 1}, {"[abc]x", "bx", 0, 0},
        {"", "anything", 0, 1},  {"a?c", "abc", 0, 1},  {"abc", "ab", 0, 0},
        {"ab", "abc", 0, 0},     {"*[A-C]x", "zbx", 0, 1}, {"*[A-C]x", "zbx", 1, 0},
        {"/site/*/", "/site/a/", 0, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(compare(c.pattern, c.text, c.cs), c.want) << c.pattern << " vs " << c.text << " cs=" << c.cs;
}

TEST(Compare, DirectoryAndSectionForms) {
    EXPECT_EQ(comparedir("/site/incoming/*", "/site/incoming", 0), 1);
    EXPECT_EQ(comparedir("/site/incoming/*", "/site/incoming/", 0), 1);
    // A result of 1 here needs only the second pattern after [:and:] to match, and an empty
    // section pattern gives 0.
    EXPECT_EQ(statsection_match("/mp3/*[:and:]/music/*", "/music/x"), 1);
    EXPECT_EQ(statsection_match("/mp3/*[:and:]/music/*", "/video/x"), 0);
    EXPECT_EQ(statsection_match("", "/x"), 0);
}

struct match_case { const char *name, *pattern; int want; };

TEST(Match, ShellGlobRules) {
    const match_case cases[] = {
        {".hidden", "*", 0},   {".hidden", ".*", 1},  {"a.rar", "*.r[a-z][a-z]", 1},
        {"abcbd", "a*bd", 1},  {"abc", "a?c", 1},     {"ac", "a?c", 0},
        {"b", "[abc]", 1},     {"d", "[abc]", 0},     {"b", "[ab", 1},
        {"x.nfo", "*.{nfo,sfv}", 1}, {"x.sfv", "*.{nfo,sfv}", 1}, {"x.txt", "*.{nfo,sfv}", 0},
        {"ABC", "abc", 0},     {"", "*", 1},          {"a/b", "a/b", 0},
        {"\xc3\xa9t\xc3\xa9", "\x43\x29t*", 0}, // bytes compared whole, not on 7 bits
        {"{", "{", 1},         {"x", "{a,b", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(match(c.name, c.pattern), c.want) << c.name << " vs " << c.pattern;
}

TEST(Match, ManyStarsStayFast) {
    // 255 letters against a run of stars. The trailing b forces a failure that a backtracking
    // matcher would only reach after exponential work.
    std::string name(255, 'a');
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(match(name.c_str(), "*a*a*a*a*a*b"), 0);
    EXPECT_EQ(match(name.c_str(), "*a*a*a*a*a*"), 1);
    // A backtracking matcher takes seconds here; generous bound for slow CI.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
}

TEST(Match, BraceBombsStayFast) {
    std::string bomb;
    // Forty copies of "{,}" would expand to 2^40 alternatives if every one were generated.
    for (int i = 0; i < 40; ++i) bomb += "{,}";
    auto t0 = std::chrono::steady_clock::now();
    // Branches that end in an unbalanced "{" yield no alternative at all.
    EXPECT_EQ(match("x", (bomb + "x{").c_str()), 0);
    EXPECT_EQ(match("x", (bomb + "x").c_str()), 0); // too many alternatives: no match
    // The empty third alternative lets "ab" match within the alternative limit.
    EXPECT_EQ(match("ab", "{a,b}{a,b}{a,b,}"), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
}
