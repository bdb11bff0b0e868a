/*
 * Drives cookiefmt, which turns %[printf-spec] plus one or two letters into values from a user
 * record, a group record, numbered text slots, site settings and globals, and which also handles
 * %? conditionals and %LOGOUT. The fixture fills a user_rec, a group_rec and a cookie_context with
 * fixed values and points SECTION at sections[1]. render() wraps them in a cookie_env with reply
 * code 230. Further tests cover hrsize and ll_hms_format, which turn sizes and times into text,
 * and the template store that readcookies fills and getacookie walks line by line.
 */
#include "accounts/grouprec.h"
#include "accounts/userrec.h"
#include "process/config.h"
#include "texts/cookie.h"
#include "process/globals.h"
#include "process/util.h"
#include "temp_site.h"
#include "texts/cookie_format.h"
#include "texts/cookie_store.h"

#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

namespace {

// record_logout is passed as a plain function pointer, so what it receives is kept in this global,
// which SetUp clears.
struct logout_seen {
    int code = 0;
    std::string rendered;
    bool called = false;
} g_logout;

void record_logout(int code, const char *rendered) {
    g_logout.called = true;
    g_logout.code = code;
    g_logout.rendered = rendered;
}

struct case_row {
    const char *in;
    const char *out;
};

class CookieTest : public TempSite {
protected:
    user_rec user{};
    group_rec group{};
    cookie_context slots{};
    // mask1 links to mask2, giving two masks in order; mask1's 1 makes I0 print "(DNS)" before its
    // text, while mask2 prints bare.
    mask_node mask2{"10.0.0.*", 0, nullptr};
    mask_node mask1{"*@host.example", 1, &mask2};
    // Passed into cookie_env; setting it to nullptr makes IC read the date from the passwd file.
    const char *date_added = "01-02-03";

    void SetUp() override {
        TempSite::SetUp();
        set_field(user.name, "alice");
        set_field(user.flags, "13A");
        set_field(user.tagline, "hello there");
        set_field(user.comment, "a comment");
        set_field(user.added_by, "root");
        set_field(user.groups[0], "users");
        set_field(user.groups[1], "admins");
        user.gadmin[1] = 1;
        set_field(user.private_groups[0], "secret");
        user.masks = &mask1;
        // Zero and negative limits render as words: max_logins 0 shows Unlimited for IM, idle_time
        // -1 Disabled for I@, max_sim_downloads -1 Unlimited for I*.
        user.max_logins = 0;
        user.max_logins_per_host = 3;
        user.idle_time = -1;
        user.max_sim_downloads = -1;
        user.max_sim_uploads = 2;
        user.max_ulspeed = 50; // bytes/s: far under 0.1 KB/s
        // 102400 bytes/s divided by 1024 gives the 100.0 that Iz prints.
        user.max_dlspeed = 102400;
        user.login_count = 42;
        user.time_limit = 90;
        user.timeframe_start = 8;
        user.timeframe_end = 20;
        user.weekly_allotment = 2048;
        // Worked values for section 1: IG is 3072 KB / 1024 = 3.0 MB and IU 3072 / 10 s = 307
        // KB/s; ID is 1000 / 3 = 333; IB is 512 / 1024 = 0.50; Ic is 5120 / 1024 = 5.0; Is prints
        // 0.0 because DAYUP has no seconds.
        section_block &s = user.sections[1];
        s.ratio = 3;
        s.credits = 5120;
        s.xfer[ALLUP] = {10, 3072, 10};
        s.xfer[ALLDN] = {4, 1000, 3};
        s.xfer[DAYUP] = {2, 512, 0};
        s.xfer[WKDN] = {7, 0, 0};
        s.times_nuked = 2;
        s.amount_nuked = 17;
        // Section 0 gets ratio 0, the leech value Ir reaches when section 1 has none.
        user.sections[0].ratio = 0;

        set_field(group.name, "users");
        set_field(group.comment, "Regular users");
        set_field(group.description, "the crowd");
        // slots -1 renders Unlimited, leech_slots -2 Disabled and max_logins 0 Unlimited.
        group.slots = -1;
        group.leech_slots = -2;
        group.allotment_slots = 4;
        group.max_logins = 0;
        group.max_allotment_size = 1000;

        SECTION = 1;
        CSECTION = 1;
        // %d shows only the last component, dir1, and creditcheck paths are matched against this
        // directory.
        kv_strncpy(currentdir, "/site/incoming/dir1", sizeof currentdir);
        kv_strncpy(hostname, "ftp.example", sizeof hostname);
        kv_strncpy(remotehost, "client.example", sizeof remotehost);
        zonecorr = 0;
        g_logout = {};

        mkdir((dir + "/text").c_str(), 0755);
    }
    void TearDown() override {
        clear_cookie_store();
        SECTION = CSECTION = 0;
        TempSite::TearDown();
    }
    // The buffer is prefilled with 'X' so output not terminated where expected shows up as stray
    // X's; 230 is the code handed to the logout callback.
    std::string render(const std::string &in, const struct stat *st = nullptr) {
        cookie_env env{&user, &group, &slots, date_added, record_logout};
        char out[COOKIE_LINE_MAX];
        memset(out, 'X', sizeof out);
        cookiefmt(env, 230, in.c_str(), out, st);
        return out;
    }
    // Each failure is reported with its template so the failing row can be found.
    void expect_all(std::initializer_list<case_row> rows) {
        for (const case_row &c : rows) EXPECT_EQ(render(c.in), c.out) << "template: " << c.in;
    }
};



// An escape letter that is not known drops both characters, while an unknown cookie letter prints
// "%?"; a %[ with no letter or no closing bracket prints nothing.
TEST_F(CookieTest, PlainTextPercentAndUnknown) {
    expect_all({
                   {"100%% sure", "100% sure"},
                   {"a%xb", "ab"},          // unknown escape: both characters go
                   {"end%", "end"},         // a lone trailing % ends the input
                   {"%[%s]Q!", "%?!"},      // unknown letter
                   {"%[%s]Iq", "0.0"},      // known second letter, number printed as text
                   {"%[%s]I~", "%?"},       // unknown second letter
                   {"%[%s]I", "%?"},        // second letter missing at the end of the line
                   {"%[%s]", ""},           // no letter at all
                   {"%[%s", ""},            // no closing bracket
                   {"%[%s]Ca %[%s]Cz", "4 %?"},
                   {"[%[%d]Bx][%[%d]Bo][%[%d]B", "[0][0][0"}, // second character consumed unless missing
               });
}

// Iy lists the groups with a * before those the user administers (admins has gadmin 1). The mask
// cookies read a whole digit run as the index: "01" is mask 1, an index past the list is empty,
// and a run too large to hold is refused.
TEST_F(CookieTest, UserCookies) {
    expect_all({
                   {"[%[%s]Iu]", "[alice]"},
                   {"[%[%-10.10s]Iu]", "[alice     ]"},
                   {"[%[%3.3s]It]", "[hel]"},
                   {"%[%s]IZ|%[%s]I$|%[%s]I-", "13A|a comment|root"},
                   {"%[%s]Iy", " users *admins"},
                   {"%[%s]IY", " secret"},
                   {"%[%s]IM %[%s]I# %[%s]I@ %[%s]I* %[%s]I^", "Unlimited 3 Disabled Unlimited 2"},
                   {"%[%.1f]I& %[%.1f]Iz", "0.1 100.0"},
                   {"%[%d]IL %[%d]Iw %[%s]IE", "42 90 8 20"},
                   {"%[%s]I!", "Never"},
                   {"%[%s]IC", "01-02-03"},
                   // section 1 counters, MB and KB/s (integer quotient)
                   {"%[%d]If %[%.1f]IG %[%.1f]IU", "10 3.0 307.0"},
                   {"%[%d]Ii %[%.1f]ID %[%.1f]IR", "4 333.0 313.0"},
                   {"%[%d]IA %[%.2f]IB %[%.1f]Is", "2 0.50 0.0"}, // no seconds: speed 0.0
                   {"%[%d]II %[%d]IO %[%.0f]Ix", "7 2 17"},
                   {"%[%.1f]Ic %[%.1f]IW", "5.0 2.0"},
                   {"%[%s]Il", "---"},
                   // masks by number, the whole digit run consumed
                   {"[%[%s]I0]", "[(DNS)*@host.example]"},
                   {"[%[%s]I1]", "[10.0.0.*]"},
                   {"[%[%s]I01]x", "[10.0.0.*]x"},
                   {"[%[%s]I7]", "[]"},
                   {"[%[%s]I99999999999999999999]z", "[]z"}, // overflowing run: refused
               });
}

TEST_F(CookieTest, RatioWithCreditcheckOverrides) {
    EXPECT_EQ(render("%[%s]Ir"), "1:3");
    user.sections[1].ratio = -1; // falls back to section 0, which is leech
    EXPECT_EQ(render("%[%s]Ir"), "Unlimited");
    user.sections[1].ratio = 3;
    config("creditcheck /other/* 9\n"
           "creditcheck /site/incoming/* 5\n"
           "creditcheck /site/* 7\n");
    EXPECT_EQ(render("%[%s]Ir"), "1:5");
    kv_strncpy(currentdir, "/site/free", sizeof currentdir);
    config("creditcheck /site/free/* 0\n");
    EXPECT_EQ(render("%[%s]Ir"), "Unlimited");
}

// The fifth colon field of the line whose first field is the user's name is shown; without such a
// line the text is UNKNOWN.
TEST_F(CookieTest, DateAddedComesFromThePasswdFile) {
    date_added = nullptr;
    put("passwd", "bob:x:101:100:01-01-20:/site:/bin/false\nalice:x:102:100:05-06-07:/site:/bin/false\n");
    EXPECT_EQ(render("%[%s]IC"), "05-06-07");
    set_field(user.name, "carol");
    EXPECT_EQ(render("%[%s]IC"), "UNKNOWN");
}

TEST_F(CookieTest, GroupAndSiteCookies) {
    config("sitename_long Long Site\nsitename_short SS\nemail ops@example\nmax_users 25 5\n");
    expect_all({
                   {"%[%s]Cg|%[%s]Cc|%[%s]Ci", "users|Regular users|the crowd"},
                   {"%[%s]CS %[%s]Cl %[%s]Ca %[%s]Cs %[%s]Cw", "Unlimited Disabled 4 Unlimited 1000"},
                   {"%[%s]S %[%s]s %[%s]E %[%d]M", "Long SS ops@example 25"},
                   {"%[%s]H %[%s]R %[%s]d %[%s]P", "ftp.example client.example dir1 none"},
                   {"[%[%s]f1][%[%s]f2][%[%s]f", "[*][ ][%?"},
                   {"%[%s]D", "n/a"},
               });
    cleanup_acl();
    // After cleanup_acl the site names fall back to SITE and the email to empty text.
    EXPECT_EQ(render("%[%s]S %[%s]s [%[%s]E]"), "SITE SITE []");
    struct stat st{};
    st.st_mtime = 0;
    // Given a stat, D prints the file's time as 24 characters; without one it prints n/a.
    EXPECT_EQ(render("%[%s]D", &st).size(), 24u);
}

// Each family maps its letters onto slot indexes, and the expected strings give the map, for
// example Wa reads slot 1 and Wd slot 0. An unknown letter in a family, or an unknown family,
// prints %?.
TEST_F(CookieTest, SlotFamilies) {
    for (int i = 0; i < COOKIE_SLOTS; ++i) set_field(slots.s[i], "s" + std::to_string(i));
    slots.count = 7;
    expect_all({
                   {"%[%d]c", "7"},
                   {"%[%s]Wa%[%s]Wd%[%s]Wg%[%s]Wh%[%s]Wp%[%s]Ws%[%s]Wt%[%s]Wu%[%s]Wx%[%s]Wy",
                    "s1s0s6s2s5s9s3s4s7s8"},
                   {"%[%s]ND%[%s]Na%[%s]Nd%[%s]Nm%[%s]Ns", "s0s4s1s3s2"},
                   {"%[%s]KD%[%s]KN%[%s]Ka%[%s]Kd%[%s]Kn%[%s]Kr%[%s]Ks", "s1s6s5s0s3s4s2"},
                   {"%[%s]Lu%[%s]Lg%[%s]Lt%[%s]Li%[%s]Lo%[%s]Ls", "s0s1s2s3s4s7"},
                   {"%[%s]ou%[%s]og%[%s]ot%[%s]oD%[%s]oM%[%s]oY%[%s]om[%[%s]oq]", "s0s1s2s3s4s5s6[]"},
                   {"%[%s]GN%[%s]Gb%[%s]Gd%[%s]Gt%[%s]Gf%[%s]Gg%[%s]Gm%[%s]Gu%[%s]Gn%[%s]Gs%[%s]Gp",
                    "s5s5s2s2s0s4s3s3s6s6s7"},
                   {"%[%s]ZB%[%s]ZF%[%s]Zu%[%s]Zb%[%s]Zf%[%s]Zg", "s0s1s3s5s6s7"},
                   {"%[%s]gu%[%s]gt%[%s]ga", "s0s6s5"},
                   {"%[%s]Wq %[%s]Nq %[%s]X", "%? %? %?"},
               });
}

// What users stored reaches the client cleaned, whichever cookie shows it,
// and a precision never cuts a character in two.
TEST_F(CookieTest, StoredTextIsCleanedAndCutBetweenCharacters) {
    // Control and invalid bytes each come out as '?', while well-formed multi-byte characters
    // pass; a precision counts bytes but stops before a character that would not fit whole.
    set_field(user.tagline, "\x1b]0;pwned\x07 \xc2\x9b" "2J \x9b\xff caf\xc3\xa9");
    set_field(group.description, "gr\xc3\xbc\xc3\x9f" "e\r\n");
    set_field(slots.s[0], "/site/\xe6\x97\xa5\xe6\x9c\xac\x85");
    expect_all({
                   {"%[%s]It", "?]0;pwned? ?2J ?? caf\xc3\xa9"},
                   {"%[%s]Ci", "gr\xc3\xbc\xc3\x9f" "e??"},
                   {"%[%s]ND|%[%.8s]ND|%[%.9s]ND|%[%.10s]ND", "/site/\xe6\x97\xa5\xe6\x9c\xac?|/site/|/site/\xe6\x97\xa5|/site/\xe6\x97\xa5"},
                   {"[%[%-5.3s]Ci][%[%-5.4s]Ci]", "[gr   ][gr\xc3\xbc ]"},
               });
}

// ZP is slot 8 and Zp slot 2 as percentages of slot 4, so 50 / 200 = 25.0 and 25 / 200 = 12.5; a
// zero divisor yields 0.0 instead of dividing.
TEST_F(CookieTest, NumericSlotsAndDivisionByZero) {
    set_field(slots.s[2], "25");
    set_field(slots.s[4], "0");
    set_field(slots.s[8], "50");
    EXPECT_EQ(render("%[%.1f]ZP %[%.1f]Zp"), "0.0 0.0");
    set_field(slots.s[4], "200");
    EXPECT_EQ(render("%[%.1f]ZP %[%.1f]Zp"), "25.0 12.5");

    set_field(slots.s[0], "1.5");
    set_field(slots.s[1], "12");
    set_field(slots.s[3], "-1");
    set_field(slots.s[7], "-1");
    set_field(slots.s[8], "-2");
    set_field(slots.s[9], "4");
    // gh reads slot 7 and gi slot 8, where -1 renders Unlimited and -2 Disabled, while gy prints
    // slot 3's -1 as a plain number.
    EXPECT_EQ(render("%[%.2f]gm %[%d]gf %[%d]gy %[%s]gh %[%s]gi %[%s]gj"), "1.50 12 -1 Unlimited Disabled 4");
    set_field(slots.s[8], "-1");
    set_field(slots.s[7], "3");
    EXPECT_EQ(render("%[%s]gh %[%s]gi"), "3 Unlimited");
}

TEST_F(CookieTest, LastOnlineSizesAreRewrittenInPlace) {
    set_field(slots.s[5], "12345678");
    set_field(slots.s[6], "10240");
    // 12345678 / 1048576 is 11.77, shown as 11.8MB, and slot 5 itself is overwritten with that
    // text; 10240 stays in bytes because hrsize moves to KB only above it.
    EXPECT_EQ(render("%[%s]LU %[%s]LD"), "11.8MB 10240.0B");
    EXPECT_STREQ(slots.s[5], "11.8MB");
    set_field(slots.s[6], "10241");
    EXPECT_EQ(render("%[%s]LD"), "10.0KB");
}

// Specs with no conversion, two conversions, %n, %p, a * width or precision, or a width that
// overflows are dropped; a conversion of the wrong kind is coerced to the cookie's value, and any
// length modifier is replaced.
TEST_F(CookieTest, HostileSpecsAreRefusedOrCoerced) {
    expect_all({
                   {"[%[%n]Iu]", "[]"},
                   {"[%[%s%n]Iu]", "[]"},
                   {"[%[%*d]IL]", "[]"},
                   {"[%[%.*f]IG]", "[]"},
                   {"[%[%s %s]Iu]", "[]"},       // two conversions
                   {"[%[plain]Iu]", "[]"},       // none
                   {"[%[%p]Iu]", "[]"},
                   {"[%[%99999d]IL]", "[]"},     // width that overflows the line
                   {"[%[%.99999f]IG]", "[]"},
                   {"[%[%s]IL]", "[42]"},        // integer as text
                   {"[%[%s]IG]", "[3.0]"},       // number as text
                   {"[%[%d]Iu]", "[0]"},         // text as integer
                   {"[%[%d]IG]", "[3]"},         // number as integer
                   {"[%[%.2f]IL]", "[42.00]"},   // integer as number
                   {"[%[%lld]IL]", "[42]"},      // their length modifier is replaced by ours
                   {"[%[%x]I@]", "[0]"},
                   {"[%[n=%d%%]IL]", "[n=42%]"}, // text and %% around the conversion
                   {"[%[%05.1f]IG]", "[003.0]"},
               });
    user.login_count = -1;
    // -1 printed with %u comes out as 4294967295, its 32-bit unsigned form.
    EXPECT_EQ(render("%[%u]IL"), "4294967295");
    // A huge width is bounded by the output line.
    std::string wide = render("%[%1000s]Iu%[%1000s]Iu");
    EXPECT_EQ(wide.size(), COOKIE_LINE_MAX - 1u);
    // A spec longer than the limit is cut, not copied whole.
    EXPECT_EQ(render("%[" + std::string(400, 'a') + "%s]Iu"), "");
}

// A digit condition tests the user's flags (13A holds 1 but not 7), =name tests both the groups
// and the private groups, and a comma joins alternatives of which one is enough.
TEST_F(CookieTest, Conditionals) {
    expect_all({
                   {"%?1:siteop:user:?", "siteop"},
                   {"%?7:siteop:user:?", "user"},
                   {"%?=admins,7:yes:no:?!", "yes!"},
                   {"%?=nogroup,7:yes:no:?", "no"},
                   {"%?=secret:yes:no:?", "yes"},
                   {"%?:yes:no:?", "no"},                     // no condition: false
                   {"[%?1:%[%s]Iu:x:?]", "[alice]"},           // chosen text holds a cookie
                   {"[%?9:a:b:c:?]", "[b]"},                  // input resumes after ":?"
                   {"[%?9:a::?]", "[]"},
                   {"[%?1:a:?]", "[a]"},                      // no false text at all
                   {"[%?1:a:b", "[a"},                        // missing ":?": the line ends
                   {"[%?1", "["},
               });
    set_field(user.flags, "");
    // With empty flags no digit condition can hold.
    EXPECT_EQ(render("%?1:siteop:user:?"), "user");
}

TEST_F(CookieTest, LogoutSendsWhatCameBeforeIt) {
    // The callback gets code 230 and the text rendered so far, and rendering stops there.
    EXPECT_EQ(render("Bye %LOGOUT and more"), "Bye ");
    EXPECT_TRUE(g_logout.called);
    EXPECT_EQ(g_logout.code, 230);
    EXPECT_EQ(g_logout.rendered, "Bye ");
    // Inside a conditional's text it ends the whole line too.
    EXPECT_EQ(render("a%?1:b%LOGOUT:c:?d"), "ab");
}

// Bytes are kept up to 10240, KB up to 5242880 bytes and MB up to 2147483648, and one byte more
// moves to the next unit. For example, 5529600 / 1024 = 5400 KB is past 5120 KB, so it prints 5400
// / 1024 = 5.3MB.
TEST(CookieFormat, HrsizeBoundaries) {
    struct {
        const char *in, *out;
    } rows[] = {
        {"0", "0.0B"},
        {"10240", "10240.0B"},
        {"10241", "10.0KB"},
        {"5242880", "5120.0KB"},
        {"5242881", "5.0MB"},
        {"2147483648", "2048.0MB"},
        {"2147483649", "2.0GB"},
        {"7945689497", "7.4GB"},
        {"18446744073709551615", "17179869184.0GB"},
        // The figure is the real value to one decimal, not whole units.
        {"4608000", "4500.0KB"},     // 4500 KB
        {"5529600", "5.3MB"},        // 5400 KB
        {"6246400", "6.0MB"},        // 6100 KB
        {"19084083", "18.2MB"},      // 18.2 MB
        {"2684354560", "2.5GB"},     // 2.5 GB
        {"12345678", "11.8MB"},
    };
    for (auto &r : rows) {
        char text[64];
        kv_strncpy(text, r.in, sizeof text);
        // With 0 hrsize leaves text as it was and returns the result; with 1 it writes the result
        // into text.
        EXPECT_STREQ(hrsize(text, 0), r.out) << r.in;
        EXPECT_STREQ(text, r.in);
        hrsize(text, 1);
        EXPECT_STREQ(text, r.out);
    }
}

TEST(CookieFormat, AgeText) {
    zonecorr = 0;
    time_t now = time(nullptr);
    struct {
        long ago;
        const char *out;
    } rows[] = {
        {-500, "0 minutes"},
        {59, "0 minutes"},
        {60, "1 minute"},
        {3600 + 120, "1 hour, 2 minutes"},
        {2 * 86400 + 3600 + 60, "2 days, 1 hour, 1 minute"},
        {86400, "1 day, 0 hours, 0 minutes"},
    };
    // A time in the future counts as no age and leftover seconds are dropped, so 59 s is 0
    // minutes; a unit is singular when its count is 1.
    for (auto &r : rows) EXPECT_STREQ(ll_hms_format(now - r.ago), r.out) << r.ago;
    // Times read from account files may be anything: the oldest is as old as
    // can be told, the latest is no age at all.
    EXPECT_EQ(std::string(ll_hms_format(INT64_MIN)).rfind("106751991167300 days, ", 0), 0u) << lldhmbuf;
    EXPECT_STREQ(ll_hms_format(INT64_MAX), "0 minutes");
}

TEST_F(CookieTest, TemplateStore) {
    std::ofstream(dir + "/text/who.body") << "first %[%s]Wu\n\nsecond\n" << std::string(300, 'y');
    // readcookies returns 1 for a missing file too, and getacookie then yields one line naming it
    // followed by nullptr.
    ASSERT_EQ(readcookies("who.body"), 1);
    ASSERT_EQ(readcookies("missing.body"), 1);
    std::vector<std::string> lines;
    // cur is the cursor getacookie advances; it is reset to nullptr before reading any template
    // from its start.
    template_line *cur = nullptr;
    while (const char *l = getacookie("who.body", &cur)) lines.push_back(l);
    ASSERT_EQ(lines.size(), 3u); // the empty line is dropped
    EXPECT_EQ(lines[0], "first %[%s]Wu");
    EXPECT_EQ(lines[2], std::string(255, 'y')); // cut, last line without a line feed kept
    cur = nullptr;
    EXPECT_STREQ(getacookie("missing.body", &cur), "Can't read missing.body");
    EXPECT_EQ(getacookie("missing.body", &cur), nullptr);
    cur = nullptr;
    EXPECT_EQ(getacookie("who", &cur), nullptr); // names compare whole
    // A name longer than the stored field is still found again.
    std::string longname = "a_rather_long_template.body";
    ASSERT_EQ(readcookies(longname.c_str()), 1);
    cur = nullptr;
    EXPECT_NE(getacookie(longname.c_str(), &cur), nullptr);
}

} // namespace
