#include "process/wildcard.h"

#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <vector>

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
        // The letter a star looks for keeps its case when the caller asks.
        {"*Bc", "abc", 0, 1},    {"*Bc", "abc", 1, 0},  {"/site/*X", "/site/ax", 0, 1},
        {"/site/*X", "/site/ax", 1, 0}, {"/site/*x", "/site/ax", 1, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(compare(c.pattern, c.text, c.cs), c.want) << c.pattern << " vs " << c.text << " cs=" << c.cs;
}

TEST(Compare, DirectoryAndSectionForms) {
    EXPECT_EQ(comparedir("/site/incoming/*", "/site/incoming", 0), 1);
    EXPECT_EQ(comparedir("/site/incoming/*", "/site/incoming/", 0), 1);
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
    std::string name(255, 'a');
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(match(name.c_str(), "*a*a*a*a*a*b"), 0);
    EXPECT_EQ(match(name.c_str(), "*a*a*a*a*a*"), 1);
    // A backtracking matcher takes seconds here; generous bound for slow CI.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
}

TEST(Match, BraceBombsStayFast) {
    std::string bomb;
    for (int i = 0; i < 40; ++i) bomb += "{,}";
    auto t0 = std::chrono::steady_clock::now();
    // Branches that end in an unbalanced "{" yield no alternative at all.
    EXPECT_EQ(match("x", (bomb + "x{").c_str()), 0);
    EXPECT_EQ(match("x", (bomb + "x").c_str()), 0); // too many alternatives: no match
    EXPECT_EQ(match("ab", "{a,b}{a,b}{a,b,}"), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
}

struct covers_case { const char *outer, *inner; int want; };

TEST(GlobCovers, NamedCases) {
    const covers_case cases[] = {
        {"??", "a*", 0},        {"a*", "??", 0},        // neither holds the other
        {"a*", "ab*", 1},       {"ab*", "a*", 0},
        {"*", "?", 1},          {"?", "*", 0},          {"**", "*", 1},
        {"[a-c]", "[ab]", 1},   {"[ab]", "[a-c]", 0},   {"?", "[ab", 1},
        {"*x*", "ax*b", 1},     {"*a", "*", 0},
        {"*", ".a", 0},         {".*", ".a", 1},        // a leading dot needs one
        {"{a,b}*", "a?", 1},    {"a*", "{a,b}x", 0},    {"{a,b", "x", 0},
        {"*", "a/b", 0},        // admits nobody: left alone
        {"*@1.2.3.*", "a*@1.2.3.4", 1},
        {"*", "{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}", 0},  // too many alternatives to weigh
    };
    for (const auto& c : cases) EXPECT_EQ(glob_covers(c.outer, c.inner), c.want) << c.outer << " ⊇ " << c.inner;
}

// Every pair of short patterns against every short name: a pattern is never
// said to cover one that admits a name it does not, and between patterns
// without "*" the answer is exact.
TEST(GlobCovers, NeverClaimsMoreThanMatchAdmits) {
    const char *parts[] = {"a", "b", "*", "?", "[ab]", "[a]"};
    std::vector<std::string> patterns{""};
    for (size_t len = 1, from = 0; len <= 3; ++len) {
        size_t to = patterns.size();
        for (size_t i = from; i < to; ++i)
            for (const char *p : parts) patterns.push_back(patterns[i] + p);
        from = to;
    }
    // Names up to four characters, with a letter no pattern names.
    std::vector<std::string> names{""};
    for (size_t i = 0; names.size() < 121; ++i)
        for (const char *c : {"a", "b", "c"}) names.push_back(names[i] + c);
    std::vector<std::vector<bool>> admits;
    for (const auto& p : patterns) {
        admits.emplace_back();
        for (const auto& n : names) admits.back().push_back(match(n.c_str(), p.c_str()) != 0);
    }
    for (size_t o = 0; o < patterns.size(); ++o) {
        for (size_t i = 0; i < patterns.size(); ++i) {
            bool truth = true;
            for (size_t n = 0; n < names.size(); ++n) truth = truth && (!admits[i][n] || admits[o][n]);
            bool said = glob_covers(patterns[o].c_str(), patterns[i].c_str()) != 0;
            if (said) {
                EXPECT_TRUE(truth) << patterns[o] << " ⊇ " << patterns[i];
            }
            bool starless = patterns[o].find('*') == std::string::npos && patterns[i].find('*') == std::string::npos;
            if (starless) {
                EXPECT_EQ(said, truth) << patterns[o] << " ⊇ " << patterns[i];
            }
        }
    }
}
