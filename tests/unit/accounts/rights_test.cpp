/*
 * Tests flag strings and the access checks that read config lines. change_flags and add_flag edit
 * a flag field of at most 50 characters. has_access, rights_check and has_access_user match the
 * session user in uf, or a named user, against a config line's tokens, and the first match
 * decides.
 */
#include "capture.h"
#include "accounts/rights.h"
#include "reply_numbers.h"
#include "temp_site.h"
#include "session/access.h"

#include <cstring>

namespace {

using Rights = TempSite;

// A "+" or "-" sets whether the following characters are added or removed. Letters are
// upper-cased, the result is sorted, and n counts real changes: "+A-3+1" on "13" adds A and drops
// 3, while 1 is already there, so n is 2.
TEST(Flags, ChangeFlags) {
    struct { const char *flags, *spec, *out; int n; } cases[] = {
        {"13", "+A-3+1", "1A", 2},
        {"13", "A3", "13", 0},          // no + or -: nothing
        {"", "+b2a", "2AB", 3},         // upper-cased and sorted
        {"12", "-0+0!", "12", 0},       // 0 and punctuation are ignored
        {"1AA", "-A", "1", 1},          // every occurrence goes
    };
    for (auto &c : cases) {
        char flags[51];
        kv_strncpy(flags, c.flags, sizeof flags);
        EXPECT_EQ(change_flags(flags, c.spec), c.n) << c.flags << " " << c.spec;
        EXPECT_STREQ(flags, c.out) << c.flags << " " << c.spec;
    }
}

// has_type with -1 tells whether a flag outside the type table is present. A full 50-character
// field refuses another flag and keeps its terminator.
TEST(Flags, TypesAndCapacity) {
    EXPECT_EQ(flag_type('8'), FLAG_ANONYMOUS);
    EXPECT_EQ(flag_type('I'), FLAG_IDLER);
    EXPECT_EQ(flag_type('9'), -1);
    EXPECT_EQ(has_type("1Z", -1), 1);  // Z is outside the table
    EXPECT_EQ(has_type("1A", -1), 0);
    char full[51];
    memset(full, 'Z', 50);
    full[50] = 0;
    EXPECT_EQ(add_flag(full, 'A'), 0); // a full field is never overrun
    EXPECT_EQ(full[50], 0);
}

// "!" turns a match into a refusal, "-name" names a user, "=group" a group including private ones,
// digits name flags and "*" anyone. For k2, anna matches by flag, bob by group and carl by private
// group. Lines with no tokens or a bare "=" admit nobody.
TEST_F(Rights, TokensFirstMatchDecides) {
    config("k1 !-guest *\n"
           "k2 1 =admins\n"
           "k3 !8 *\n"
           "k4 !*\n"
           "k5 1 !*\n"
           "k6 9\n"
           "k7\n"
           "k8 =\n");
    struct { const char *user, *flags, *group, *priv; int k[8]; } cases[] = {
        //                                       k1 k2 k3 k4 k5 k6 k7 k8
        {"guest", "3", "users", "", {0, 0, 1, 0, 0, 0, 0, 0}},
        {"anna", "1", "users", "", {1, 1, 1, 0, 1, 0, 0, 0}},
        {"bob", "3", "admins", "", {1, 1, 1, 0, 0, 0, 0, 0}},
        {"carl", "3", "users", "admins", {1, 1, 1, 0, 0, 0, 0, 0}},
        {"anon", "8", "", "", {1, 0, 0, 0, 0, 0, 0, 0}},
        {"odd", "Z", "users", "", {1, 0, 1, 0, 0, 1, 0, 0}},
    };
    for (auto &c : cases) {
        clear_user_struct(&uf);
        set_field(uf.name, c.user);
        set_field(uf.flags, c.flags);
        set_field(uf.groups[0], c.group);
        set_field(uf.private_groups[0], c.priv);
        for (int k = 0; k < 8; ++k) {
            std::string key = "k" + std::to_string(k + 1);
            EXPECT_EQ(has_access(key.c_str(), 1, 0, nullptr), c.k[k]) << c.user << " " << key;
        }
    }
    EXPECT_EQ(has_access("nosuchkey", 1, 0, nullptr), 0);
}

// [:username:] and [:groupname:] become the session user's name and group. The first line whose
// glob matches decides, so /site/staff/new needs flag 1, and a line without a glob stops the scan
// with a refusal.
TEST_F(Rights, RightsLinesFirstMatchingGlobDecides) {
    config("upload /site/incoming/* *\n"
           "upload * !*\n"
           "delete /site/home/[:username:]/* *\n"
           "makedir /site/[:groupname:]/* 1\n"
           "makedir * *\n"
           "nuke\n"
           "nuke * *\n");
    set_field(uf.name, "anna");
    set_field(uf.groups[0], "staff");
    struct { const char *key, *path; int mode, ok; } cases[] = {
        {"upload", "/site/incoming/file.rar", 1, 1},
        {"upload", "/site/other/file.rar", 1, 0},
        {"delete", "/site/home/anna/x", 1, 1},
        {"delete", "/site/home/bob/x", 1, 0},
        {"makedir", "/site/staff/new", 2, 0},  // first matching line: siteops only
        {"makedir", "/site/other/new", 2, 1},
        {"nuke", "/site/x", 2, 0},             // a line without a glob ends the scan
        {"download", "/site/x", 1, 0},
    };
    for (auto &c : cases) EXPECT_EQ(rights_check(c.key, c.path, c.mode), c.ok) << c.key << " " << c.path;
}

// Only the first "shutdown" line is consulted, so "other" is refused despite the "*" line.
TEST_F(Rights, UserListsBeforeLogin) {
    config("shutdown !-bad -good\nshutdown *\nlist *\n");
    EXPECT_EQ(has_access_user("shutdown", "good"), 1);
    EXPECT_EQ(has_access_user("shutdown", "bad"), 0);
    EXPECT_EQ(has_access_user("shutdown", "other"), 0); // only the first line counts
    EXPECT_EQ(has_access_user("list", "x"), 1);
}

// With 0 as second argument the refusal prints reply 22; with 1 it is silent.
TEST_F(Rights, RefusalShowsTheAdTextOrString22) {
    config("-wipe 1\n");
    std::string out;
    {
        reply_capture cap;
        EXPECT_EQ(has_access("-wipe", 0, 0, nullptr), 0);
        out = cap.text();
    }
    EXPECT_EQ(reply_lines(out), std::vector<std::string>{"200 22"});
    {
        reply_capture cap;
        EXPECT_EQ(has_access("-wipe", 1, 0, nullptr), 0);
        out = cap.text();
    }
    EXPECT_EQ(out, "");
}

} // namespace
