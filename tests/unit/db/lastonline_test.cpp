// The last-online record: which sessions are kept, what a record holds, and
// the LASTON argument words.
#include "db/lastonline.h"

#include "process/signals.h"
#include "temp_site.h"
#include "admin/useradmin.h"
#include "control/grammar.h"
#include "site/nuke.h"
#include "transfer/upload_accounting.h"

#include <gtest/gtest.h>
#include "transfer/retrieve.h"
#include "site/laston.h"
#include "process/globals.h"

namespace {

// Sets the user's name, group and tagline, and zeroes the per-session transfer counters and
// connection flags before and after each test, because these globals carry over from one test to
// the next.
class LastOnline : public TempSite {
protected:
    void SetUp() override {
        TempSite::SetUp();
        set_field(uf.name, "anna");
        set_field(uf.groups[0], "admins");
        set_field(uf.tagline, "hello");
        ul_this_call = dl_this_call = 0;
        ulbytes_this_call = dlbytes_this_call = 0;
        connection_lost = connection_timeout = connection_adduser = connection_nuked = 0;
    }
    void TearDown() override {
        ul_this_call = dl_this_call = 0;
        ulbytes_this_call = dlbytes_this_call = 0;
        connection_lost = connection_timeout = connection_adduser = connection_nuked = 0;
        TempSite::TearDown();
    }
};

} // namespace

// Each row gives a lastonline mode, the six stats letters and whether the session timed out. Per
// the table, mode 1 drops a timed-out session unless it also downloaded ('D'), and mode 2 keeps
// only sessions with 'D', 'A' or 'N', not 'L' alone.
TEST(LastOnlineRule, ModesDecideWhichSessionsAreKept) {
    struct Case {
        int mode;
        const char *stats;
        bool timed_out, kept;
    } cases[] = {
        {0, "---T--", true, true},   {-1, "------", false, true}, {1, "------", false, true},
        {1, "---T--", true, false},  {1, "-D-T--", true, true},   {2, "------", false, false},
        {2, "-D----", false, true},  {2, "----A-", false, true},  {2, "-----N", false, true},
        {2, "--L---", false, false}, {3, "---T--", true, true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(laston_records(c.mode, c.stats, c.timed_out), c.kept) << c.mode << " " << c.stats;
}

TEST_F(LastOnline, RecordKeepsLowBitsOfTheByteCountsAndTheLetters) {
    config("lastonline 0\n");
    ul_this_call = 2;
    // Only the low 32 bits are stored: 5 << 30 is 4·2^32/4 + 2^30, so the record holds 2^30 =
    // 1073741824.
    ulbytes_this_call = 5ull << 30; // 5 GiB
    dlbytes_this_call = 1234;
    connection_lost = 1;
    connection_adduser = 1;
    logintime = 1000;
    add_lastonline();
    std::string b = get("logs/laston.log");
    ASSERT_EQ(b.size(), sizeof(laston_rec));
    laston_rec r = decode_laston(b.data());
    EXPECT_EQ(field(r.uname), "anna");
    EXPECT_EQ(field(r.gname), "admins");
    EXPECT_EQ(field(r.tagline), "hello");
    EXPECT_EQ(r.upload, static_cast<uint32_t>((5ull << 30) & 0xffffffffu));
    EXPECT_EQ(r.download, 1234u);
    // One upload gives 'U', connection_lost gives 'L' and connection_adduser gives 'A'; the other
    // slots stay '-'.
    EXPECT_EQ(std::string(r.stats, 6), "U-L-A-");
    EXPECT_EQ(r.logon, 1000u);
    EXPECT_EQ(r.reserved[0] | r.reserved[1], 0);
}

// The first config has no mode number. Mode 2 with no transfers and no flags also writes nothing,
// so the log file is never created.
TEST_F(LastOnline, NothingIsWrittenWithoutTheModeOrForAQuietSessionInMode2) {
    config("lastonline\n");
    add_lastonline();
    config("lastonline 2\n");
    add_lastonline();
    EXPECT_FALSE(exists("logs/laston.log"));
}

TEST(LastOnlineArgs, FirstWordOfEachKindCounts) {
    // Later words of a kind already seen (7, -ann, =users, yD) are ignored. The activity letter is
    // the second character of its word, as "xU" gives 'U'.
    laston_filter f = parse_laston_args("5 -bob =admins xU 7 -ann =users yD");
    EXPECT_EQ(f.count, 5);
    EXPECT_EQ(f.user, "bob");
    EXPECT_EQ(f.group, "admins");
    EXPECT_EQ(f.activity, 'U');
    // A one-character word filters nothing and still uses up the filter word.
    laston_filter g = parse_laston_args("U +D");
    EXPECT_EQ(g.activity, 0);
    EXPECT_EQ(parse_laston_args("").count, 0);
}
