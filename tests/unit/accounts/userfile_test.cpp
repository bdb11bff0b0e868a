/*
 * Tests how account files are read into ug, formatted and written back, plus the text and time
 * helpers they use. The fixture configures three stat sections, which sets how many values
 * per-section lines keep. apply feeds one space-split line to userfile_parseval. Loading with
 * lockload_userfile and writing with update_user shows which input is normalised, cut or dropped.
 */
#include "accounts/userrec.h"
#include "temp_site.h"
#include "accounts/userfile.h"
#include "accounts/userlock.h"
#include "accounts/usertext.h"

#include <cstring>
#include <vector>

namespace {

class UserFile : public TempSite {
protected:
    void SetUp() override {
        TempSite::SetUp();
        config("stat_section DEFAULT /*\nstat_section MP3 /mp3/*\nstat_section ISO /iso/*\n");
    }
    // Applies one line through the reader's tokeniser.
    void apply(std::string line) {
        std::vector<char *> w;
        char *save = nullptr;
        for (char *t = strtok_r(line.data(), " ", &save); t; t = strtok_r(nullptr, " ", &save)) w.push_back(t);
        userfile_parseval(w.data(), static_cast<int>(w.size()), userfile_sections());
    }
};

// USER and TAGLINE are trimmed and collapsed, FLAGS and DIR keep their first word, and FOOBAR and
// the "#" comment go. With three sections CREDITS keeps 3 of 4 values and ALLUP 9 of 12. Missing
// stat lines are written as zeros, and NUKE's 0x10 becomes 16. TIME's 999 becomes 0 since its
// second value, 0, is not today. GROUP gains admin 0.
TEST_F(UserFile, ReadsAndWritesBackByteForByte) {
    put("users/anna",
        "USER   Added by  root  \n"
        "GENERAL 2,1024 300 10240 0\n"
        "LOGINS 3 2 -1 4\n"
        "TIMEFRAME 8 20\n"
        "FLAGS 13A extra\n"
        "TAGLINE   hello    big   world  \n"
        "DIR /a b\n"
        "ADDED 1700000000 root\n"
        "EXPIRES 0\n"
        "FOOBAR 1 2 3\n"
        "CREDITS 100 200 300 400\n"
        "RATIO 3 -1 0 5\n"
        "ALLUP 1 2 3 4 5 6 7 8 9 10 11 12\n"
        "NUKE 1 2 0x10\n"
        "TIME 5 0 60 999\n"
        "GROUP staff 1\n"
        "GROUP users\n"
        "PRIVATE secret # a comment\n"
        "IP *@127.0.0.1\n"
        "DNS ident@*.example.org\n");
    ASSERT_EQ(lockload_userfile("anna"), 0);
    EXPECT_STREQ(ug.tagline, "hello big world");
    EXPECT_STREQ(ug.comment, "Added by root");
    EXPECT_STREQ(ug.startup_dir, "/a");
    EXPECT_EQ(ug.sections[3].credits, 0); // beyond the configured sections
    ASSERT_EQ(update_user(&ug), 0);
    EXPECT_EQ(get("users/anna"),
              "USER Added by root\n"
              "GENERAL 2,1024 300 10240 0\n"
              "LOGINS 3 2 -1 4\n"
              "TIMEFRAME 8 20\n"
              "FLAGS 13A\n"
              "TAGLINE hello big world\n"
              "DIR /a\n"
              "ADDED 1700000000 root\n"
              "EXPIRES 0\n"
              "CREDITS 100 200 300 \n"
              "RATIO 3 -1 0 \n"
              "ALLUP 1 2 3 4 5 6 7 8 9 \n"
              "ALLDN 0 0 0 0 0 0 0 0 0 \n"
              "WKUP 0 0 0 0 0 0 0 0 0 \n"
              "WKDN 0 0 0 0 0 0 0 0 0 \n"
              "DAYUP 0 0 0 0 0 0 0 0 0 \n"
              "DAYDN 0 0 0 0 0 0 0 0 0 \n"
              "MONTHUP 0 0 0 0 0 0 0 0 0 \n"
              "MONTHDN 0 0 0 0 0 0 0 0 0 \n"
              "NUKE 1 2 16 0 0 0 0 0 0 \n"
              "TIME 5 0 60 0\n"
              "GROUP staff 1\n"
              "GROUP users 0\n"
              "PRIVATE secret\n"
              "IP *@127.0.0.1\n"
              "DNS ident@*.example.org\n");
}

// Lines are split at blanks and tabs, but trimming also takes form feeds,
// vertical tabs and carriage returns for white space: a one-word value with
// one of those inside must read as what its rewrite reads back as, or every
// rewrite of the file changes it again.
TEST_F(UserFile, OddWhiteSpaceInsideAWordReadsAsItsRewriteDoes) {
    // Each value is read, written, read again and rewritten, and both writes must give the same
    // bytes. The std::string built with length 9 keeps its embedded NUL, which ends the value.
    struct { std::string line; std::string_view (*value)(); std::string_view want; } cases[] = {
        {"DIR /in\fcoming", [] { return field(ug.startup_dir); }, "/in"},
        {"DIR \f", [] { return field(ug.startup_dir); }, "/"}, // nothing but white space: no value
        {"DIR /x\v", [] { return field(ug.startup_dir); }, "/x"},
        {std::string("DIR /x\0/y", 9), [] { return field(ug.startup_dir); }, "/x"},
        {"FLAGS 1\r3", [] { return field(ug.flags); }, "1"},
        {"ADDED 5 ro\vot", [] { return field(ug.added_by); }, "ro"},
        {"GROUP st\faff 1", [] { return field(ug.groups[0]); }, "st"},
        {"PRIVATE se\fcret", [] { return field(ug.private_groups[0]); }, "se"},
        {"IP *@10.0.0.1\f*@10.0.0.2", [] { return ug.masks ? field(ug.masks->mask) : std::string_view("none"); }, "*@10.0.0.1"},
        {"IP \v", [] { return ug.masks ? field(ug.masks->mask) : std::string_view("none"); }, "none"},
    };
    for (auto &c : cases) {
        put("users/anna", c.line + "\n");
        ASSERT_EQ(lockload_userfile("anna"), 0);
        EXPECT_EQ(c.value(), c.want) << c.line;
        ASSERT_EQ(update_user(&ug), 0);
        std::string once = get("users/anna");
        ASSERT_EQ(lockload_userfile("anna"), 0);
        EXPECT_EQ(c.value(), c.want) << c.line;
        ASSERT_EQ(update_user(&ug), 0);
        EXPECT_EQ(get("users/anna"), once) << c.line;
    }
}

// Without config one section remains: CREDITS and RATIO carry one value, and the stat lines carry
// three.
TEST_F(UserFile, DefaultsOfAnEmptyRecordAndSectionZeroWithoutConfig) {
    cleanup_acl(); // no stat_section lines: section 0 is still carried
    set_field(ug.name, "bob");
    std::string t = format_userfile(&ug);
    EXPECT_EQ(t,
              "USER bob\nGENERAL 0,0 -1 0 0\nLOGINS 1 0 -1 -1\nTIMEFRAME 0 0\nFLAGS \n"
              "TAGLINE No TagLine Set\nDIR /\nADDED 0 \nEXPIRES 0\nCREDITS 0 \nRATIO 3 \n"
              "ALLUP 0 0 0 \nALLDN 0 0 0 \nWKUP 0 0 0 \nWKDN 0 0 0 \nDAYUP 0 0 0 \nDAYDN 0 0 0 \n"
              "MONTHUP 0 0 0 \nMONTHDN 0 0 0 \nNUKE 0 0 0 \nTIME 0 0 0 0\n");
}

// The first word is "section,kb". Without a comma the section is 0, and a section that is not a
// number also gives 0. Hex is read, so "3,0x10" gives section 3 and 16.
TEST_F(UserFile, GeneralAllotmentForms) {
    struct { const char *line; int section; uint64_t kb; } cases[] = {
        {"GENERAL 2,1024", 2, 1024},
        {"GENERAL 1024", 0, 1024},
        {"GENERAL x,5", 0, 5},
        {"GENERAL 3,0x10", 3, 16},
    };
    for (auto &c : cases) {
        clear_user_struct(&ug);
        apply(c.line);
        EXPECT_EQ(ug.allotment_section, c.section) << c.line;
        EXPECT_EQ(ug.weekly_allotment, c.kb) << c.line;
    }
}

// Slots fill in the order read, and a trailing 1 sets that slot's gadmin. Slot 9 still holds g9
// after g10 and a long name are applied.
TEST_F(UserFile, GroupSlotsFillInOrderAndOverflowIsIgnored) {
    for (int i = 0; i < 11; ++i) apply("GROUP g" + std::to_string(i) + (i == 1 ? " 1" : ""));
    EXPECT_STREQ(ug.groups[9], "g9");
    EXPECT_EQ(ug.gadmin[1], 1);
    EXPECT_EQ(ug.gadmin[2], 0);
    apply("GROUP averyveryverylonggroupname");
    EXPECT_STREQ(ug.groups[9], "g9");
}

// The fourth TIME value counts only when the second value is a time today; two days back it reads
// as 0.
TEST_F(UserFile, SecondsOnlineTodayOnlyForALoginToday) {
    long now = static_cast<long>(time(nullptr));
    apply("TIME 1 " + std::to_string(now) + " 0 500");
    EXPECT_EQ(ug.seconds_online_today, 500);
    apply("TIME 1 " + std::to_string(now - 2 * 86400) + " 0 500");
    EXPECT_EQ(ug.seconds_online_today, 0);
}

// "$kvuser" is replaced by newusername, and in "$kvuserXX" the two characters after it go too.
// defhomedir is global and is emptied at the end.
TEST_F(UserFile, HomedirPlaceholder) {
    struct { const char *value; const char *home; } cases[] = {
        {"/site/$kvuser/incoming", "/site/anna/incoming"},
        {"/site/$kvuserXX/in", "/site/anna/in"},
        {"/site/$kvuser", "/site/anna"},
        {"/plain/dir", "/plain/dir"},
    };
    set_field(newusername, "anna");
    for (auto &c : cases) {
        apply(std::string("HOMEDIR ") + c.value);
        EXPECT_STREQ(defhomedir, c.home) << c.value;
    }
    defhomedir[0] = 0;
}

// copy_user leaves out the empty mask, keeps the order and is_hostname, and builds its own nodes.
// Clearing src leaves dst intact, and dst is cleared on its own.
TEST_F(UserFile, CopyDropsDeletedMasksAndOwnsItsChain) {
    user_rec src, dst;
    init_user(&src);
    init_user(&dst);
    add_mask(&src, "*@1.2.3.4", 0);
    add_mask(&src, "", 0);
    add_mask(&src, "id@host.example", 1);
    ASSERT_EQ(copy_user(&dst, &src), 0);
    ASSERT_NE(dst.masks, nullptr);
    EXPECT_STREQ(dst.masks->mask, "*@1.2.3.4");
    ASSERT_NE(dst.masks->next, nullptr);
    EXPECT_STREQ(dst.masks->next->mask, "id@host.example");
    EXPECT_EQ(dst.masks->next->is_hostname, 1);
    EXPECT_EQ(dst.masks->next->next, nullptr);
    EXPECT_NE(dst.masks, src.masks);
    clear_user_struct(&src);
    EXPECT_STREQ(dst.masks->mask, "*@1.2.3.4");
    clear_user_struct(&dst);
}

// Runs of blanks and tabs become one space and both ends are stripped; a null pointer comes back
// as null.
TEST(UserText, Trim) {
    struct { const char *in, *out; } cases[] = {
        {"  two   words  ", "two words"}, {"", ""}, {" \t ", ""}, {"a\tb", "a b"}, {"x", "x"},
    };
    for (auto &c : cases) {
        char buf[64];
        kv_strncpy(buf, c.in, sizeof buf);
        EXPECT_STREQ(trim(buf), c.out) << '"' << c.in << '"';
    }
    EXPECT_EQ(trim(nullptr), nullptr);
}

// commafmt returns the characters written. When the text plus its terminator does not fit in size,
// it writes "" and returns 0: "1,234,567" is 9 characters, so size 9 fails and 10 fits.
TEST(UserText, Commafmt) {
    struct { uint64_t v; size_t size; const char *out; int n; } cases[] = {
        {1234567, 10, "1,234,567", 9}, {1234567, 9, "", 0}, {0, 2, "0", 1}, {0, 1, "", 0},
        {999, 4, "999", 3}, {1000, 6, "1,000", 5}, {18446744073709551615ull, 27, "18,446,744,073,709,551,615", 26},
    };
    for (auto &c : cases) {
        char buf[40] = "junk";
        EXPECT_EQ(commafmt(buf, c.size, c.v), c.n) << c.v << " in " << c.size;
        EXPECT_STREQ(buf, c.out) << c.v << " in " << c.size;
    }
}

// Start is included and end excluded. A start after the end wraps past midnight, equal bounds
// cover the whole day, and the cases with -1 and 24 count as inside.
TEST(UserText, TimeframeWindow) {
    struct { int start, end, hour, in; } cases[] = {
        {22, 6, 23, 1}, {22, 6, 5, 1}, {22, 6, 6, 0}, {22, 6, 12, 0}, {8, 17, 8, 1},
        {8, 17, 17, 0}, {8, 8, 3, 1}, {-1, 5, 12, 1}, {3, 24, 12, 1},
    };
    for (auto &c : cases)
        EXPECT_EQ(in_timeframe_hour(c.start, c.end, c.hour), c.in) << c.start << "-" << c.end << " at " << c.hour;
}

// euro set to 1 starts weeks on Monday, and 0 on Sunday. Either way weekstart is a local midnight
// within the last seven days, and euro is reset afterwards.
TEST(UserText, WeekStartsOnSundayOrMonday) {
    for (int e : {0, 1}) {
        euro = e;
        time_t w = weekstart();
        struct tm tm;
        localtime_r(&w, &tm);
        EXPECT_EQ(tm.tm_wday, e ? 1 : 0);
        EXPECT_EQ(tm.tm_hour + tm.tm_min + tm.tm_sec, 0);
        EXPECT_LE(w, daystart());
        EXPECT_GT(w, daystart() - 7 * 86400);
    }
    euro = 0;
    time_t m = monthstart();
    struct tm tm;
    localtime_r(&m, &tm);
    EXPECT_EQ(tm.tm_mday, 1);
}

} // namespace
