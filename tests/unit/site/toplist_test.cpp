#include "accounts/userrec.h"
#include "capture.h"
#include "texts/cookie.h"
#include "group_site.h"
#include "site/toplist.h"
#include "site/traffic.h"
#include "texts/cookie_store.h"

#include <algorithm>
#include <dirent.h>
#include <functional>
#include <map>
#include <sstream>
#include <unistd.h>
#include <vector>

namespace {

class TopList : public GroupSite {
protected:
    void SetUp() override {
        GroupSite::SetUp();
        mkdir((dir + "/text").c_str(), 0755);
        clear_cookie_store();
        nocolorformat = 1;
        set_field(uf.name, "viewer");
        kv_strncpy(currentdir, "/site", sizeof currentdir);
        // Every test starts from the two stat sections alone; a test passes extra lines to replace
        // this.
        site_config("");
    }
    void TearDown() override {
        clear_cookie_store();
        nocolorformat = 0;
        GroupSite::TearDown();
    }
    void site_config(const std::string &extra) {
        config("stat_section DEFAULT /site/*\nstat_section MP3 /site/mp3/* yes\n" + extra);
    }
    // Sets one section's week-upload files, KiB and seconds.
    static void week_up(user_rec &u, uint64_t kb, uint32_t files = 1, uint64_t seconds = 0, int section = 0) {
        u.sections[section].xfer[WKUP] = {files, kb, seconds};
    }
    // Names of the users directory in the order a walk sees them.
    std::vector<std::string> dir_order() {
        std::vector<std::string> names;
        DIR *d = opendir((dir + "/users").c_str());
        while (struct dirent *de = readdir(d))
            if (de->d_name[0] != '.') names.push_back(de->d_name);
        closedir(d);
        return names;
    }
    static std::vector<std::string> lines(const std::string &text) {
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string l; std::getline(in, l);) {
            if (!l.empty() && l.back() == '\r') l.pop_back();
            out.push_back(l);
        }
        return out;
    }
    // kind picks the list and with it the template: 1 reads wkup, 3 alup, 10 gpwk, 11 nuketop and
    // 12 gpwd.
    std::vector<std::string> run(int kind, const char *args) {
        reply_capture cap;
        site_stats(200, kind, args);
        return lines(cap.text());
    }
};

TEST_F(TopList, RanksRowsCapsAndTiesKeepDirectoryOrder) {
    put("text/wkup.head", "head\n");
    put("text/wkup.foot", "foot\n");
    // Only the first line of a body template is used for each row.
    put("text/wkup.body", "%[%d]c %[%s]Gu %[%s]Gg %[%s]Gf %[%s]Gb %[%s]Gs %[%s]Gp\nsecond line unused\n");
    user("anna", [](user_rec &u) {
        week_up(u, 3 * 1024 * 1024, 1234, 1024);
        set_field(u.groups[0], "Staff");
    });
    user("bert", [](user_rec &u) { week_up(u, 1024 * 1024); });
    user("carl", [](user_rec &u) { week_up(u, 1024 * 1024); });
    user("dora", [](user_rec &u) { week_up(u, 0); });

    // bert and carl tie at 1 MiB, so their order is that of the directory walk.
    std::vector<std::string> ties;
    for (const std::string &n : dir_order())
        if (n == "bert" || n == "carl") ties.push_back(n);
    // Traced: 5 MiB were uploaded, so anna's 3 are 60.0% and each 1 MiB 20.0%; Gb shows KiB over
    // 1024 with separators, and Gs is KiB per second, 3 MiB over 1024 s = 3072, or 0 without time.
    std::vector<std::string> want = {
        "200- head",
        "200- 1 anna Staff 1,234 3,072 3072 60.0%",
        "200- 2 " + ties[0] + "  1 1,024 0 20.0%",
        "200- 3 " + ties[1] + "  1 1,024 0 20.0%",
        "200- foot",
    };
    EXPECT_EQ(run(1, "10"), want); // dora uploaded nothing: no row

    // The count, and the site's cap for the session user.
    struct {
        const char *conf, *args;
        size_t rows;
    } cases[] = {
        {"", "2", 2},
        {"", "0", 3}, // below 1: ten
        {"", "99999999999999999999", 3},
        {"max_ustats 1 *\n", "5", 1},
        {"max_ustats 5 *\n", "2", 2},
        {"max_ustats 1 -someone\nmax_ustats 2 *\n", "5", 2},
        {"max_ustats -1 *\nmax_ustats 1 *\n", "5", 3}, // a negative cap is no cap, and ends the search
        {"max_ustats 1\nmax_ustats 2 *\n", "5", 3},    // a line without rights ends the search
    };
    // A count below 1 means ten, and an overflowing count is still held to the three users with
    // uploads; max_ustats lines are tried in order and the first whose rights match viewer caps
    // the list.
    for (auto &c : cases) {
        site_config(c.conf);
        // Two more lines for the head and foot.
        EXPECT_EQ(run(1, c.args).size(), c.rows + 2) << c.conf << " / " << c.args;
    }
}

TEST_F(TopList, SharesAddUpInEveryListOfASession) {
    put("text/alup.body", "%[%s]Gp\n");
    put("text/wkup.body", "%[%s]Gp\n");
    user("anna", [](user_rec &u) {
        u.sections[0].xfer[ALLUP] = {1, 3000, 1};
        week_up(u, 100);
    });
    user("bert", [](user_rec &u) {
        u.sections[0].xfer[ALLUP] = {1, 1000, 1};
        week_up(u, 300);
    });
    // All-time, week, then all-time again, so each sum also shows no total left over from the list
    // before.
    for (int kind : {3, 1, 3}) {
        double sum = 0;
        // stod skips the space after 200- and stops at the percent sign.
        for (const std::string &l : run(kind, "")) sum += std::stod(l.substr(4));
        EXPECT_NEAR(sum, 100.0, 0.2) << kind;
    }
}

TEST_F(TopList, ArgumentsPickCountSectionAndGroup) {
    struct {
        const char *args, *dir;
        int count, section;
        const char *prefix, *group;
    } cases[] = {
        {"5", "/site", 5, 0, "", ""},
        {"mp3 7", "/site", 7, 1, "MP3", ""},
        {"7 1", "/site", 7, 1, "MP3", ""},       // after the count, digits are a section word
        {"1 2 3", "/site", 1, 2, "", ""},         // no third line; only the first section word counts
        {"0 =Staff =users", "/site", 10, 0, "", "users"},
        {"DEFAULT", "/site/mp3/x", 10, 0, "", ""},
        {"nosuch", "/site/mp3/x", 10, 0, "", ""},
        {"x", "/site/mp3/x", 10, 0, "", ""},      // a letter is section 0
        {"", "/site/mp3/x", 10, 1, "MP3", ""},    // the session's directory
        {"=", "/site", 10, 0, "", ""},
    };
    for (auto &c : cases) {
        // Set per case because some cases take their section from currentdir.
        kv_strncpy(currentdir, c.dir, sizeof currentdir);
        // Of the two group words in "0 =Staff =users" only users is kept.
        top_request r = parse_top_args(c.args);
        EXPECT_EQ(r.count, c.count) << c.args;
        EXPECT_EQ(r.section, c.section) << c.args;
        EXPECT_EQ(r.prefix, c.prefix) << c.args;
        EXPECT_EQ(r.group, c.group) << c.args;
    }

    // The section's figures fill the rows and its name the head and foot.
    put("text/MP3wkup.head", "mp3 head\n");
    put("text/wkup.head", "plain head\n");
    put("text/wkup.body", "%[%s]Gu %[%s]Gb\n");
    user("anna", [](user_rec &u) { week_up(u, 2048, 1, 0, 1); });
    // anna's 2048 KiB in section 1 show as 2 and the MP3 head is chosen over the plain one; the
    // default list has no row for her.
    EXPECT_EQ(run(1, "mp3"), (std::vector<std::string>{"200- mp3 head", "200- anna 2"}));
    EXPECT_EQ(run(1, "default"), (std::vector<std::string>{"200- plain head"}));
}

TEST_F(TopList, GroupFilterNeedsTheRightOrTheGroupsAdministrator) {
    put("text/wkup.body", "%[%s]Gu\n");
    user("anna", [](user_rec &u) {
        week_up(u, 2048);
        set_field(u.groups[0], "Staff");
    });
    user("bert", [](user_rec &u) { week_up(u, 1024); });
    std::vector<std::string> everyone = {"200- anna", "200- bert"}, staff = {"200- anna"};
    EXPECT_EQ(run(1, "=Staff"), everyone); // dropped silently

    set_field(uf.flags, "2");
    set_field(uf.groups[0], "Staff");
    EXPECT_EQ(run(1, "=Staff"), everyone); // gadmin flag, but no mark
    uf.gadmin[0] = 1;
    // With the administrator mark on the viewer's Staff group the filter applies.
    EXPECT_EQ(run(1, "=Staff"), staff);

    // Clearing uf drops the flag and the mark, so only the grpstats right below can allow the
    // filter.
    clear_user_struct(&uf);
    set_field(uf.name, "viewer");
    site_config("-grpstats -viewer\n");
    EXPECT_EQ(run(1, "=Staff"), staff);
}

TEST_F(TopList, GroupListsCountMembersAndNoGroup) {
    put("group", "Staff:The staff of the site, a long description:101:\nusers:Default users:100:0\nNoGroup:none:102:\n");
    reset_list();
    user("anna", [](user_rec &u) {
        set_field(u.groups[0], "Staff");
        u.sections[0].xfer[WKUP] = {2, 4096, 1};
        u.sections[0].xfer[WKDN] = {1, 1024, 1};
    });
    user("bert", [](user_rec &u) {
        set_field(u.groups[0], "Staff");
        u.sections[0].xfer[WKUP] = {1, 2048, 1};
    });
    user("carl", [](user_rec &u) { u.sections[0].xfer[WKDN] = {5, 10240, 1}; });
    user("dora", [](user_rec &u) {
        set_field(u.groups[0], "Gone"); // no such group: not counted
        u.sections[0].xfer[WKUP] = {9, 99999, 1};
    });
    put("text/gpwk.body", "%[%s]Gg %[%s]Gu %[%s]Gf %[%s]Gb %[%s]Gd\n");
    put("text/gpwd.body", "%[%s]Gg %[%s]Gf %[%s]Gb\n");
    // Traced: Staff has two members, 2 + 1 files and 4096 + 2048 KiB = 6 MiB; its description is
    // cut to 30 characters, and neither dora's unknown group nor carl's downloads give another
    // row.
    EXPECT_EQ(run(10, ""), (std::vector<std::string>{"200- Staff 2 3 6 The staff of the site, a long "}));
    // In the download list carl's 5 files and 10 MiB come under NoGroup, ranked above Staff's 1
    // MiB.
    EXPECT_EQ(run(12, ""), (std::vector<std::string>{"200- NoGroup 5 10", "200- Staff 1 1"}));
}

TEST_F(TopList, NukeListRanksTimesNukedWithoutCap) {
    // A cap of 1, which the nuke list does not apply.
    site_config("max_ustats 1 *\n");
    put("text/nuketop.body", "%[%s]Gu %[%s]Gb %[%s]Gn\n");
    user("anna", [](user_rec &u) {
        u.sections[0].times_nuked = 2;
        u.sections[0].amount_nuked = 1500;
    });
    user("bert", [](user_rec &u) { u.sections[0].times_nuked = 5; });
    user("carl", [](user_rec &u) { week_up(u, 5000); });
    // Ranked by times nuked; carl, never nuked, has no row, and the amount 1500 gets its
    // separator.
    EXPECT_EQ(run(11, ""), (std::vector<std::string>{"200- bert 5 0", "200- anna 2 1,500"}));
}

TEST_F(TopList, WalkSkipsTemplatesLocksBadFilesAndOwner99) {
    put("text/alup.body", "%[%s]Gu\n");
    auto up = [](user_rec &u) { u.sections[0].xfer[ALLUP] = {1, 1024, 1}; };
    user("anna", up);
    user("default.user", up);
    user("Default.Staff", up);
    user("anna.lock", up);
    user(std::string(40, 'x'), up); // longer than any user name
    user("both", [](user_rec &u) { // siteop and anonymous: refused by the loader
        u.sections[0].xfer[ALLUP] = {1, 1024, 1};
        set_field(u.flags, "18");
    });
    mkdir((dir + "/users/adir").c_str(), 0755);
    bool root = geteuid() == 0;
    // Only root can give the files to uid and gid 99.
    if (root) {
        user("uid99", up);
        user("gid99", up);
        ASSERT_EQ(chown((dir + "/users/uid99").c_str(), 99, 0), 0);
        ASSERT_EQ(chown((dir + "/users/gid99").c_str(), 0, 99), 0);
    }
    // Templates, the .lock file, the over-long name, the refused account, the directory and the
    // owner-99 files are all passed over.
    EXPECT_EQ(run(3, ""), (std::vector<std::string>{"200- anna"}));

    // The traffic counts every account, whoever owns its file.
    std::vector<std::string> t;
    {
        reply_capture cap;
        site_traffic(200);
        t = lines(cap.text());
    }
    // No head or foot templates here, so eight lines, one per row.
    ASSERT_EQ(t.size(), 8u);
    char want[128];
    // As root the two owner-99 accounts add their uploads, since traffic does not skip them.
    int files = root ? 3 : 1;
    snprintf(want, sizeof want, "200- !E| !DTotal Uploads   !F| !H%6d !F|!H%8d !F|!H%5d K/s  !E|", files, files + 1,
             (files + 1) * 1024 / (files + 1));
    EXPECT_EQ(t[0], want);
}

TEST_F(TopList, TrafficOfAnEmptySiteAndItsSums) {
    put("text/traffic.head", "head\n");
    put("text/traffic.foot", "foot\n");
    std::vector<std::string> t;
    {
        reply_capture cap;
        site_traffic(200);
        t = lines(cap.text());
    }
    std::vector<std::string> want = {"200- head"};
    // An empty site shows 0 files, the starting 1 MB and 1024 K/s on every row.
    for (const char *label : {"Total Uploads  ", "Total Downloads", "Month Uploads  ", "Month Downloads",
                              "Week Uploads   ", "Week Downloads ", "Day Uploads    ", "Day Downloads  "})
        want.push_back(std::string("200- !E| !D") + label + " !F| !H     0 !F|!H       1 !F|!H 1024 K/s  !E|");
    want.push_back("200- foot");
    EXPECT_EQ(t, want);

    // Whole megabytes per section, every section, plus the starting one.
    user("anna", [](user_rec &u) {
        u.sections[0].xfer[DAYDN] = {2, 1536, 2};
        u.sections[1].xfer[DAYDN] = {3, 2048, 3};
    });
    {
        reply_capture cap;
        site_traffic(200);
        t = lines(cap.text());
    }
    // Traced: 2 + 3 = 5 files; 1536 KiB count as 1 whole MB and 2048 as 2, plus the starting 1,
    // gives 4; 4 × 1024 KiB over 2 + 3 + 1 = 6 seconds is 682.7, shown as 683.
    EXPECT_EQ(t[8], "200- !E| !DDay Downloads   !F| !H     5 !F|!H       4 !F|!H  683 K/s  !E|");
}

TEST_F(TopList, UnreadableUsersDirectory) {
    // With the users directory gone, site_traffic still writes its 200- rows.
    rmdir((dir + "/users").c_str());
    reply_capture cap;
    site_traffic(200);
    EXPECT_NE(cap.text().find("200- "), std::string::npos);
    EXPECT_EQ(cap.text().find("200 "), std::string::npos); // the caller closes
}

} // namespace
