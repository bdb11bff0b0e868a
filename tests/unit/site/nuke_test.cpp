// Nuking: the nuked name, the charges a nuke makes and an unnuke gives back,
// and the nuke log with its listings.
#include "texts/display.h"
#include "site/nuke.h"
#include "db/nukelog.h"
#include "db/records.h"

#include "texts/cookie.h"
#include "capture.h"
#include "temp_site.h"
#include "accounts/userlock.h"
#include "site/nukecredits.h"
#include "site/nuketree.h"
#include "texts/cookie_store.h"
#include "site/nukelist.h"

#include <climits>
#include <gtest/gtest.h>
#include <vector>

// nuke_cookie_fmt swaps the last component for the expanded pattern: %N is the old name, %% a
// percent sign, any other or trailing % becomes %?, a / turns into _, and a null, empty or ..
// pattern keeps the old name.
TEST(NukedName, PatternExpandsBesideTheOldName) {
    struct {
        const char *pattern;
        const char *expected;
    } cases[] = {
        {"NUKED-%N", "/site/rel/NUKED-Rel-GRP"},
        {"%%%N", "/site/rel/%Rel-GRP"},
        {"%x%N%", "/site/rel/%?Rel-GRP%?"},
        {nullptr, "/site/rel/Rel-GRP"},
        {"", "/site/rel/Rel-GRP"},
        // A pattern cannot move the directory out of its parent.
        {"../%N", "/site/rel/.._Rel-GRP"},
        {"..", "/site/rel/Rel-GRP"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(nuke_cookie_fmt("/site/rel/Rel-GRP", c.pattern), c.expected) << (c.pattern ? c.pattern : "null");
}

namespace {

// A user record set up by init_user and cleared, the start of each charge test.
user_rec fresh_user() {
    user_rec u;
    init_user(&u);
    clear_user_struct(&u);
    return u;
}

// Size and every period's byte and file totals share one value, so each statistic moves by the
// same amount.
nukee owner(int32_t ratio, uint64_t bytes, uint32_t files) {
    nukee n;
    n.name = "bob";
    n.ratio = ratio;
    n.size = n.bytes = n.week_bytes = n.day_bytes = n.month_bytes = bytes;
    n.files = n.week_files = n.day_files = n.month_files = files;
    return n;
}

} // namespace

TEST(NukeCharges, NukeAndUnnukeAreEachOthersInverse) {
    user_rec u = fresh_user();
    u.sections[0].credits = 1000;
    u.sections[0].xfer[ALLUP] = {3, 30, 30};
    u.sections[0].xfer[WKUP] = {3, 30, 30};
    u.sections[0].xfer[DAYUP] = {0, 0, 0}; // emptied by a day reset
    nukee n = owner(3, 10240, 1);
    EXPECT_EQ(nuke_penalty_kib(n, 2), 40);

    // Traced: the nuke takes the 40 penalty from credits, 1000 to 960, and the one file and 10 KiB
    // from the upload totals; seconds drop by one file's share, 30 over 3 files = 10.
    charge_nukee(u, n, 1, 2, 0, 0, true, 12345);
    EXPECT_EQ(u.sections[0].credits, 960);
    EXPECT_EQ(u.sections[0].last_nuke, 12345);
    EXPECT_EQ(u.sections[0].times_nuked, 1u);
    EXPECT_EQ(u.sections[0].xfer[ALLUP].files, 2u);
    EXPECT_EQ(u.sections[0].xfer[ALLUP].kbytes, 20u);
    EXPECT_EQ(u.sections[0].xfer[ALLUP].seconds, 20u); // one file's share of the time
    EXPECT_EQ(u.sections[0].xfer[DAYUP].files, 0u);    // nothing there to take

    // A direction of -1 undoes the charge, but last_nuke keeps the nuke's time.
    charge_nukee(u, n, -1, 2, 0, 0, true, 99999);
    EXPECT_EQ(u.sections[0].credits, 1000);
    EXPECT_EQ(u.sections[0].last_nuke, 12345);
    EXPECT_EQ(u.sections[0].times_nuked, 0u);
    EXPECT_EQ(u.sections[0].xfer[ALLUP].files, 3u);
    EXPECT_EQ(u.sections[0].xfer[ALLUP].kbytes, 30u);
    EXPECT_EQ(u.sections[0].xfer[ALLUP].seconds, 30u);
    EXPECT_EQ(u.sections[0].xfer[WKUP].files, 3u);
    EXPECT_EQ(u.sections[0].xfer[DAYUP].files, 1u); // an unnuke always gives back
    clear_user_struct(&u);
}

TEST(NukeCharges, LeechesAndZeroMultipliersPayNoCreditsButCount) {
    for (auto [ratio, mult] : {std::pair{0, 3}, std::pair{3, 0}, std::pair{-5, 3}}) {
        user_rec u = fresh_user();
        u.sections[2].credits = 500;
        u.sections[1].xfer[ALLUP] = {4, 100, 40};
        nukee n = owner(ratio, 3 * 1048576, 2);
        EXPECT_EQ(nuke_penalty_kib(n, mult), 0);
        // The two section arguments differ here: credits and nuke totals go to section 2, transfer
        // statistics to section 1; 3 MiB counts as 3 in amount_nuked, and taking 2 of 4 files
        // removes half of the 40 seconds.
        charge_nukee(u, n, 1, mult, 2, 1, true, 1);
        EXPECT_EQ(u.sections[2].credits, 500) << ratio << " " << mult;
        EXPECT_EQ(u.sections[2].times_nuked, 1u);
        EXPECT_EQ(u.sections[2].amount_nuked, 3u);
        EXPECT_EQ(u.sections[1].xfer[ALLUP].files, 2u);
        EXPECT_EQ(u.sections[1].xfer[ALLUP].seconds, 20u);
        // Without statistics (nostats) only the nuke totals change.
        charge_nukee(u, n, 1, mult, 2, 1, false, 1);
        EXPECT_EQ(u.sections[1].xfer[ALLUP].files, 2u);
        EXPECT_EQ(u.sections[2].times_nuked, 2u);
        clear_user_struct(&u);
    }
}

TEST(NukeCharges, ExtremesSaturateInsteadOfWrapping) {
    user_rec u = fresh_user();
    u.sections[0].credits = INT64_MIN + 5;
    u.sections[0].xfer[ALLUP] = {1, 1, UINT64_MAX};
    nukee n = owner(INT32_MAX, UINT64_MAX, UINT32_MAX);
    EXPECT_EQ(nuke_penalty_kib(n, NUKE_MULTIPLIER_LIMIT), INT64_MAX);
    // Credits stop at INT64_MIN and each statistic at zero, though the nukee holds more than the
    // record does.
    charge_nukee(u, n, 1, NUKE_MULTIPLIER_LIMIT, 0, 0, true, 1);
    EXPECT_EQ(u.sections[0].credits, INT64_MIN);
    EXPECT_EQ(u.sections[0].xfer[ALLUP].files, 0u);
    EXPECT_EQ(u.sections[0].xfer[ALLUP].kbytes, 0u);
    EXPECT_EQ(u.sections[0].xfer[ALLUP].seconds, 0u);

    u.sections[0].credits = INT64_MAX - 5;
    u.sections[0].times_nuked = 0;
    u.sections[0].amount_nuked = 2;
    u.sections[0].xfer[ALLUP] = {UINT32_MAX, UINT64_MAX, UINT64_MAX};
    // The unnuke clamps at the maxima and the nuke counters at zero.
    charge_nukee(u, n, -1, NUKE_MULTIPLIER_LIMIT, 0, 0, true, 1);
    EXPECT_EQ(u.sections[0].credits, INT64_MAX);
    EXPECT_EQ(u.sections[0].times_nuked, 0u);  // never below zero
    EXPECT_EQ(u.sections[0].amount_nuked, 0u);
    EXPECT_EQ(u.sections[0].xfer[ALLUP].files, UINT32_MAX);
    EXPECT_EQ(u.sections[0].xfer[ALLUP].kbytes, UINT64_MAX);
    clear_user_struct(&u);
}

class NukeLog : public TempSite {
protected:
    void SetUp() override {
        TempSite::SetUp();
        mkdir((dir + "/text").c_str(), 0755);
        clear_cookie_store();
    }
    void TearDown() override {
        clear_cookie_store();
        TempSite::TearDown();
    }
    // Reads the log file as back-to-back fixed-size records; a trailing partial record is dropped.
    std::vector<nukelog_rec> records() {
        std::string bytes = log("nukelog");
        std::vector<nukelog_rec> out;
        for (size_t i = 0; i + sizeof(nukelog_rec) <= bytes.size(); i += sizeof(nukelog_rec))
            out.push_back(decode_nukelog(bytes.data() + i));
        return out;
    }
};

TEST_F(NukeLog, UnnukeMarksEveryRecordOfTheDirectoryOnly) {
    // The names exactly fill 12-character fields, and the 70-character reason is kept to 60.
    nukelog_update("twelvecharsX", "owner-of-12c", 3, "/site/a", std::string(70, 'r').c_str(), 1.5f);
    nukelog_update("alice", "bob", 1, "/site/a", "again", 2.0f);
    nukelog_update("alice", "bob", 1, "/site/b", "other", 2.0f);
    std::vector<nukelog_rec> r = records();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(field(r[0].nuker), "twelvecharsX"); // full width, no terminator
    EXPECT_EQ(field(r[0].nukee), "owner-of-12c");
    EXPECT_EQ(field(r[0].reason), std::string(60, 'r'));
    EXPECT_EQ(r[0].mult, 3);
    EXPECT_FLOAT_EQ(r[0].bytes, 1.5f);

    // Every record for /site/a is marked unnuked, the later edit overwriting the earlier's unnuker
    // and reason; an unknown path changes nothing.
    nukelog_edit("/site/a", "carol", "my mistake");
    nukelog_edit("/site/a", "dave", "second thoughts");
    nukelog_edit("/site/none", "erin", "nothing");
    r = records();
    for (int i : {0, 1}) {
        EXPECT_EQ(r[i].status, 1);
        EXPECT_EQ(field(r[i].unnuker), "dave");
        EXPECT_EQ(field(r[i].reason), "second thoughts");
    }
    EXPECT_EQ(r[2].status, 0);
    EXPECT_EQ(field(r[2].unnuker), "");
    EXPECT_EQ(field(r[2].reason), "other");
}

TEST_F(NukeLog, ListingsShowTheNewestRowsOfTheirStatus) {
    put("text/nukes.body", "%[%s]Kd %[%s]Ks %[%s]Kn\n");
    put("text/unnukes.body", "un %[%s]KD %[%s]KN\n");
    // Twelve nukes, d0 to d11; d5 is unnuked below, leaving eleven nuked.
    for (int i = 0; i < 12; ++i)
        nukelog_update("alice", ("u" + std::to_string(i)).c_str(), 2, ("/site/d" + std::to_string(i)).c_str(), "x",
                       1.0f);
    nukelog_edit("/site/d5", "carol", "ok");
    struct {
        const char *count;
        size_t rows;
    } cases[] = {{"abc", 10}, {"0", 10}, {"", 10}, {"3", 3}, {"99", 11}};
    for (const auto& c : cases) {
        reply_capture cap;
        list_nukes(200, c.count);
        std::string out = cap.text();
        size_t rows = 0;
        // Each row starts with 200-, so counting those counts rows.
        for (size_t at = 0; (at = out.find("200-", at)) != std::string::npos; ++at) ++rows;
        EXPECT_EQ(rows, c.rows) << c.count;
        // The newest nuke, d11, comes first, its bytes value 1.0 shown as 1.0M and its multiplier
        // as 2x.
        EXPECT_EQ(out.substr(0, out.find('\n') + 1), "200- d11  2x  1.0M u11\r\n");
        // The unnuked d5 is in no nuke listing.
        EXPECT_EQ(out.find("d5 "), std::string::npos);
    }
    reply_capture cap;
    list_unnukes(200, "10");
    // The unnuke listing holds only d5, with its nuker.
    EXPECT_EQ(cap.text(), "200- un /site/d5 alice\r\n");
}

class NukeAccounts : public TempSite {};

// Owners that cannot be charged are passed over; the ones after them still pay.
TEST_F(NukeAccounts, UnchargeableNukeesDoNotShieldTheOthers) {
    put("users/bob", "USER bob\nCREDITS 1000\nRATIO 3\n");
    put("users/carol", "USER carol\nCREDITS 1000\nRATIO 3\n");
    nuke_context ctx;
    ctx.path = "/site/rel";
    // The last nukee keeps the name bob that owner gives.
    ctx.nukees = {owner(3, 4096, 1), owner(3, 0, 1), owner(3, 4096, 1), owner(3, 10240, 2)};
    ctx.nukees[0].name = "UNKNOWN";
    ctx.nukees[1].name = "carol";  // no bytes
    ctx.nukees[2].name = "ghost";  // no account file
    nuke_flag = 1;
    std::vector<owner_account> held;
    // lock_nukees passes over UNKNOWN and carol, who has no bytes, and holds bob and ghost.
    ASSERT_TRUE(lock_nukees(ctx, held, nullptr));
    EXPECT_EQ(held.size(), 2u);  // bob and ghost
    // update_nukees charges bob alone at multiplier 2 and releases every held account; ghost,
    // without an account file, pays nothing.
    update_nukees(ctx, 2, held);
    EXPECT_TRUE(held.empty());
    EXPECT_EQ(ctx.charged, 1);
    EXPECT_EQ(ctx.charged_bytes, 10240u);
    EXPECT_TRUE(ctx.nukees[3].charged);
    ASSERT_EQ(load_userfile("bob"), 0);
    // Same charge as the traced nuke above: ratio 3, 10 KiB, multiplier 2, 40 credits.
    EXPECT_EQ(ug.sections[0].credits, 960);
    ASSERT_EQ(load_userfile("carol"), 0);
    // carol was passed over, so her credits are untouched.
    EXPECT_EQ(ug.sections[0].credits, 1000);
}
