/*
 * Checks the commands that list and show accounts (userlist, list_detail, showuser,
 * show_xferstats, display_flags, seen_user, showgroup, list_deleted_users) by writing user records
 * and text files into a temporary site and comparing the reply lines they produce. SetUp loads a
 * strings file in which only a few ids have formats, so every other reply text arrives as its bare
 * number. It also starts an unflagged "viewer" session with a config holding two stat sections.
 * Within a test, session() swaps the global uf record and site_config() swaps the rights, so one
 * case can be rerun for different viewers, and capture() gathers the replies of one call as
 * separate lines.
 */
#include "accounts/userrec.h"
#include "capture.h"
#include "texts/cookie.h"
#include "group_site.h"
#include "kvtest.h"
#include "reply_numbers.h"
#include "accounts/usertext.h"
#include "wire/strings.h"
#include "site/userinfo.h"
#include "site/userlists.h"
#include "texts/cookie_store.h"

#include <algorithm>
#include <functional>
#include <set>
#include <vector>

namespace {

class UserDisplay : public GroupSite {
protected:
    // Base SetUp must run first because it creates dir; text/ and help/ are where the tests put
    // their templates. Every global set here (cookie store, nocolorformat, SECTION and CSECTION)
    // is put back in TearDown so no state carries into the next test.
    void SetUp() override {
        GroupSite::SetUp();
        mkdir((dir + "/text").c_str(), 0755);
        mkdir((dir + "/help").c_str(), 0755);
        clear_cookie_store();
        nocolorformat = 1;
        SECTION = CSECTION = 0;
        // Strings whose arguments the tests read; the others come back as numbers.
        std::string strings;
        // Each pair is a string id and the format stored for it, and a reply then shows its
        // arguments through that format. For example, id 466 with "%s|%s" makes seen_user answer
        // "bert|" followed by the login time.
        for (auto [n, f] : std::vector<std::pair<int, const char *>>{{579, "%lu %lu %lu %lu"},
                                                                      {580, "%d %d %d %d"},
                                                                      {581, "%d"},
                                                                      {466, "%s|%s"},
                                                                      {311, "%s"},
                                                                      {323, "%s"},
                                                                      {252, "%s"},
                                                                      {370, "%s"},
                                                                      {494, "%s"},
                                                                      {438, "[%s]"}})
            strings += string_record(static_cast<uint32_t>(n), 1, f);
        // read_stringfile returns 0 on success; on failure the assertion stops SetUp before any
        // session is made.
        ASSERT_EQ(read_stringfile(put("strings.bin", strings).c_str()), 0);
        // The default viewer has no flags and no groups, so it holds neither siteop nor
        // group-admin rights until a test changes the session.
        session("viewer", "", {});
        site_config("");
    }
    void TearDown() override {
        clear_cookie_store();
        clear_strings();
        nocolorformat = 0;
        SECTION = CSECTION = 0;
        GroupSite::TearDown();
    }
    // config() drops the previous configuration before reading the new text, so every call repeats
    // the two stat_section lines and any rights from an earlier call are lost; extra is appended
    // after them.
    void site_config(const std::string &extra) {
        config("stat_section DEFAULT /site/*\nstat_section MP3 /site/mp3/* yes\n" + extra);
    }
    // Clears uf before filling it so nothing from an earlier session remains; group i goes into
    // slot i, with its pair's number as that slot's gadmin value.
    static void session(const char *name, const char *flags, std::vector<std::pair<const char *, int>> groups) {
        clear_user_struct(&uf);
        set_field(uf.name, name);
        set_field(uf.flags, flags);
        for (size_t i = 0; i < groups.size(); ++i) {
            set_field(uf.groups[i], groups[i].first);
            uf.gadmin[i] = static_cast<int16_t>(groups[i].second);
        }
    }
    // The reply_capture object collects output only while it is alive, so fn runs inside this
    // scope; the collected text is then split into one string per reply line.
    static std::vector<std::string> capture(const std::function<void()> &fn) {
        reply_capture cap;
        fn();
        return reply_lines(cap.text());
    }
};

// Ten accounts besides default.user: gone carries flag 6 and ghost is named in hideuser, and
// neither is listed for a flagless viewer, nor is default.user, so eight names remain.
TEST_F(UserDisplay, UserListSixNamesPerLineWithoutDeletedAndHidden) {
    site_config("hideuser -ghost\nsitename_short KV\n");
    for (int i = 1; i <= 8; ++i) user("u" + std::to_string(i), [](user_rec &) {});
    user("gone", [](user_rec &u) { set_field(u.flags, "6"); });
    user("ghost", [](user_rec &) {});
    user("default.user", [](user_rec &) {});
    int n = 0;
    // n receives the count userlist returns, which must match the names printed.
    std::vector<std::string> out = capture([&] { n = userlist(200); });
    EXPECT_EQ(n, 8);
    ASSERT_EQ(out.size(), 7u);
    EXPECT_EQ(out[0], "200-436");
    EXPECT_EQ(out[1], "200-437");
    EXPECT_EQ(out[4], "200-437");
    EXPECT_EQ(out[5], "200-439");
    EXPECT_EQ(out[6], "200- ");
    std::set<std::string> names;
    for (int l : {2, 3}) {
        // The "200- " prefix is five characters, so substr(6, size - 7) also drops one character
        // at each end. The first name line is then 72 = 6 × 12 columns, six names; the second
        // holds u7 and u8 yet comes back 77 long, which is why the loop reads only the first 72
        // columns.
        std::string text = out[static_cast<size_t>(l)].substr(6, out[static_cast<size_t>(l)].size() - 7);
        EXPECT_EQ(text.size(), l == 2 ? 72u : 77u) << text;
        // Each name sits in an 11-character field at a 12-column step; trailing blanks are trimmed
        // and empty fields skipped.
        for (size_t i = 0; i + 12 <= 72 && i < text.size(); i += 12) {
            std::string name = text.substr(i, 11);
            name.erase(name.find_last_not_of(' ') + 1);
            if (!name.empty()) names.insert(name);
        }
    }
    EXPECT_EQ(names, (std::set<std::string>{"u1", "u2", "u3", "u4", "u5", "u6", "u7", "u8"}));

    session("viewer", "1", {}); // siteops see hidden users
    // The comma operator runs the capture first and then yields n; with flag 1 the hidden ghost is
    // counted too, giving 9, while gone and default.user stay out.
    EXPECT_EQ((capture([&] { n = userlist(200); }), n), 9);
}

// anna has flag 1 and group Staff, bert flag 2 and ratio 0, carl flags 3 and A, dead flag 6, and
// Al nothing. The table shows class names and flag letters select by flag, "leech" by ratio 0, "="
// by group ignoring case, a pattern such as "A*" by name ignoring case, and blank, "*" or "ALL"
// every account not deleted.
TEST_F(UserDisplay, DetailedListClassesLinesAndTotals) {
    user("anna", [](user_rec &u) {
        set_field(u.flags, "1");
        set_field(u.groups[0], "Staff");
        u.sections[0].xfer[ALLUP] = {2, 2048 + 1023, 9};
        u.sections[0].credits = 3 * 1024;
    });
    user("bert", [](user_rec &u) {
        set_field(u.flags, "2");
        u.sections[0].ratio = 0;
        u.sections[0].xfer[ALLDN] = {4, 1024, 9};
    });
    user("Al", [](user_rec &) {});
    user("dead", [](user_rec &u) { set_field(u.flags, "6"); });
    user("carl", [](user_rec &u) { set_field(u.flags, "3A"); });

    // Names of the shown lines, sorted, then everything else in order.
    auto run = [&](const char *cls) {
        std::vector<std::string> out = capture([&] { list_detail(200, cls); });
        std::vector<std::string> names, rest;
        for (const std::string &l : out) {
            // A user line starts "200- !" plus one color letter, so the name begins at column 7:
            // "200- !Hanna ..." yields "anna".
            if (l.rfind("200- !", 0) == 0) names.push_back(l.substr(7, l.find(' ', 7) - 7));
            else rest.push_back(l);
        }
        std::sort(names.begin(), names.end());
        return std::make_pair(names, rest);
    };
    using V = std::vector<std::string>;
    // The closing line carries the number of accounts shown: 4 for all, and 1 for deleted below.
    V totals_all = {"200-578", "200- 2 1 2 4", "200- 1 1 1 1", "200 4"};
    struct {
        const char *cls;
        V names;
    } cases[] = {
        {"ALL", {"Al", "anna", "bert", "carl"}}, {"   ", {"Al", "anna", "bert", "carl"}},
        {"*", {"Al", "anna", "bert", "carl"}},   {"deleted", {"dead"}},
        {"6", {"dead"}},                         {"A*", {"Al", "anna"}},
        {"leech", {"bert"}},                     {"SITEOP", {"anna"}},
        {"gadmin", {"bert"}},                    {"nuke", {"carl"}},
        {"a", {"carl"}},                         {"3", {"carl"}},
        {"=staff", {"anna"}},
    };
    for (auto &c : cases) EXPECT_EQ(run(c.cls).first, c.names) << c.cls;
    EXPECT_EQ(run("all").second, totals_all);
    EXPECT_EQ(run("deleted").second, (V{"200-578", "200- 0 0 0 0", "200- 0 0 0 1", "200 1"}));
    // An unknown "=" group answers with only its name and no totals, an unknown class with a 582
    // line after the header, and "help" with a single line.
    EXPECT_EQ(run("=nosuch").second, V{"200 nosuch"});
    EXPECT_EQ(run("foo").second, (V{"200-578", "200 582"}));
    EXPECT_EQ(run("help").second, V{"200 7"});

    std::vector<std::string> out = capture([&] { list_detail(200, "siteop"); });
    // anna uploaded 2048 + 1023 = 3071 KB, shown as 2MB because the amount is divided by 1024
    // without rounding up; her 3072 KB of credit shows as 3MB.
    EXPECT_EQ(out[1], "200- !Hanna            !eStaff      !gUL!G:!g    2MB      !gDL!G:!g    0MB      "
                      "!gCredit!G:!g     3MB");
    out = capture([&] { list_detail(200, "leech"); });
    // bert's ratio 0 changes only the credit column, which gains an extra !G code before the
    // amount.
    EXPECT_EQ(out[1], "200- !hbert            !e           !gUL!G:!g    0MB      !gDL!G:!g    1MB      "
                      "!gCredit!G:!g !G    0MB");
}

// Each case sets rights and a session and then shows bert; user.comment and user.extra appear only
// in the rows that list them. A viewer without -userothers, or a group admin of another group
// without it, gets only bert's name back.
TEST_F(UserDisplay, ShowUserVisibilityAndTexts) {
    put("text/user.comment", "comment of %[%s]Iu\n");
    put("text/user.txt", "info of %[%s]Iu\n");
    put("text/user.extra", "extra of %[%s]Iu\n");
    user("bert", [](user_rec &u) { set_field(u.groups[0], "Staff"); });
    using V = std::vector<std::string>;
    V plain = {"200- info of bert", "200 7"};
    V with_comment = {"200- comment of bert", "200- info of bert", "200 7"};
    V with_extra = {"200- info of bert", "200- extra of bert", "200 7"};
    V all = {"200- comment of bert", "200- info of bert", "200- extra of bert", "200 7"};
    V refused = {"200 bert"};
    struct {
        const char *who, *flags;
        std::vector<std::pair<const char *, int>> groups;
        const char *rights;
        V want;
    } cases[] = {
        {"viewer", "", {}, "", refused},
        {"viewer", "", {}, "-userothers *\n", plain},
        {"viewer", "", {}, "-userothers *\n-usercomment *\n-userextra *\n", all},
        {"bert", "", {}, "", with_extra},
        {"boss", "2", {{"Staff", 1}}, "", plain},
        {"boss", "2", {{"Staff", 1}}, "-usercomment *\n", with_comment},
        {"boss", "2", {{"Other", 1}}, "", refused},
        {"boss", "2", {{"Other", 1}}, "-userothers *\n-usercomment *\n-userextra *\n", plain},
    };
    for (auto &c : cases) {
        site_config(c.rights);
        session(c.who, c.flags, c.groups);
        // showuser takes a writable buffer and reads only the first word, so the trailing words
        // change nothing.
        char text[] = "bert extra words";
        EXPECT_EQ(capture([&] { showuser(200, text); }), c.want) << c.who << " " << c.rights;
        // Showing another account must leave the session's own record in uf untouched.
        EXPECT_EQ(std::string(uf.name), c.who);
    }
    site_config("-userothers *\n");
    char nosuch[] = "nosuch";
    EXPECT_EQ(capture([&] { showuser(200, nosuch); }), V{"200 nosuch"});
    unlink((dir + "/text/user.txt").c_str());
    char bert[] = "bert";
    // Without user.txt the info line is replaced by reply 440, while the closing 7 stays.
    EXPECT_EQ(capture([&] { showuser(200, bert); }), (V{"200-440", "200 7"}));
}

// With two stat sections configured, show_xferstats renders one template per section,
// text/user.stats for DEFAULT and text/MP3user.stats for MP3, reading sections[0] and sections[1]
// of anna's record. Credits are in KB, so %.0f of 2048 prints 2 and of 5120 prints 5.
TEST_F(UserDisplay, StatsShowEverySectionInTheTargetsRecord) {
    put("text/user.stats", "%[%s]Iu default %[%d]If %[%.0f]Ic\n");
    put("text/MP3user.stats", "%[%s]Iu mp3 %[%d]If %[%.0f]Ic\n");
    user("anna", [](user_rec &u) {
        u.sections[0].xfer[ALLUP].files = 3;
        u.sections[0].credits = 2048;
        u.sections[1].xfer[ALLUP].files = 7;
        u.sections[1].credits = 5120;
    });
    // Both globals are set to 1 so the checks below show they are restored after the call has
    // walked the other section.
    SECTION = CSECTION = 1;
    using V = std::vector<std::string>;
    V shown = {"200- anna default 3 2", "200- anna mp3 7 5", "200 7"};
    session("anna", "", {});
    EXPECT_EQ(capture([] { show_xferstats(200, "anna"); }), shown);
    EXPECT_EQ(SECTION, 1);
    EXPECT_EQ(CSECTION, 1);

    session("viewer", "", {});
    // Without -userothers a viewer gets the same 251 reply for another user, a blank name and an
    // unknown name.
    EXPECT_EQ(capture([] { show_xferstats(200, "anna"); }), V{"200 251"});
    EXPECT_EQ(capture([] { show_xferstats(200, "  "); }), V{"200 251"});
    EXPECT_EQ(capture([] { show_xferstats(200, "nosuch"); }), V{"200 251"});
    site_config("-userothers *\n");
    EXPECT_EQ(capture([] { show_xferstats(200, "anna"); }), shown);
    // uf still holds the viewer, not the record that was shown.
    EXPECT_EQ(std::string(uf.name), "viewer");
}

TEST_F(UserDisplay, FlagsAndLastSeen) {
    put("text/flags.txt", "flags of %[%s]Iu: %[%s]IZ\n");
    user("bert", [](user_rec &u) {
        set_field(u.flags, "3A");
        set_field(u.groups[0], "Staff");
        u.last_login = 86400 * 365;
    });
    using V = std::vector<std::string>;
    EXPECT_EQ(capture([] { display_flags("bert"); }), (V{"200- flags of bert: 3A", "200 7"}));
    EXPECT_EQ(capture([] { display_flags("nosuch"); }), V{"200 251"});
    session("boss", "2", {{"Other", 1}});
    // A group admin whose group bert is not in gets its own group's name back instead of the
    // flags.
    EXPECT_EQ(capture([] { display_flags("bert"); }), V{"200 Other"});
    session("boss", "2", {{"Staff", 1}});
    EXPECT_EQ(capture([] { display_flags("bert"); }), (V{"200- flags of bert: 3A", "200 7"}));

    // bert's last login is 365 days after the epoch; the expected reply joins the name and the
    // trimmed ctime_r text of that time through format 466.
    time_t t = 86400 * 365;
    char when[64];
    ctime_r(&t, when);
    char bert[] = "bert";
    EXPECT_EQ(capture([&] { seen_user(200, bert); }), V{"200 bert|" + std::string(trim(when))});
    // The session's own record, not its file.
    session("bert", "", {});
    // The session's value is one minute later than the file's, so a match proves which of the two
    // was read.
    uf.last_login = t + 60;
    t += 60;
    ctime_r(&t, when);
    EXPECT_EQ(capture([&] { seen_user(200, bert); }), V{"200 bert|" + std::string(trim(when))});
    char nosuch[] = "nosuch";
    // An unknown name is echoed back.
    EXPECT_EQ(capture([&] { seen_user(200, nosuch); }), V{"200 nosuch"});
}

// groups/Staff supplies the text %Cc prints; "staff" is found and shown with its stored spelling
// Staff, and the comment template appears only once -groupcomment is granted.
TEST_F(UserDisplay, GroupTexts) {
    put("text/group.comment", "comment %[%s]Cc\n");
    put("text/group.txt", "group %[%s]Cg\n");
    put("groups/Staff", "GROUP The staff\n");
    using V = std::vector<std::string>;
    auto run = [&](const char *text) {
        char buf[64];
        // showgroup takes a writable buffer, so each call gets its own copy.
        kv_strncpy(buf, text, sizeof buf);
        return capture([&] { showgroup(200, buf); });
    };
    EXPECT_EQ(run("staff"), (V{"200- group Staff", "200 7"}));
    site_config("-groupcomment *\n");
    EXPECT_EQ(run("Staff"), (V{"200- comment The staff", "200- group Staff", "200 7"}));
    EXPECT_EQ(run("nosuch"), V{"200 nosuch"});
    EXPECT_EQ(run(""), V{"200 unknown"});
    EXPECT_EQ(run("users"), V{"200 users"}); // in the list, but no group file
    session("boss", "2", {{"users", 1}});
    // A group admin of a different group receives reply 22.
    EXPECT_EQ(run("Staff"), V{"200 22"});
    session("boss", "2", {{"Staff", 1}});
    unlink((dir + "/text/group.txt").c_str());
    // With group.txt gone the group line becomes a fixed notice while the comment is still shown.
    EXPECT_EQ(run("Staff"), (V{"200- comment The staff", "200- Couldn't find group.txt!", "200 7"}));
}

// d1 to d6 are deleted members of Staff and d7 of Other; alive is not deleted and default.user is
// skipped though flagged, so a flagless viewer is offered seven names.
TEST_F(UserDisplay, DeletedUsersForReadd) {
    for (int i = 1; i <= 7; ++i)
        user("d" + std::to_string(i), [i](user_rec &u) {
            set_field(u.flags, "6");
            set_field(u.groups[0], i == 7 ? "Other" : "Staff");
        });
    user("alive", [](user_rec &) {});
    user("default.user", [](user_rec &u) { set_field(u.flags, "6"); });
    int n = 0;
    std::vector<std::string> out = capture([&] { n = list_deleted_users(200); });
    EXPECT_EQ(n, 7);
    ASSERT_EQ(out.size(), 2u);
    // Each line is the five-character prefix plus 77 columns.
    EXPECT_EQ(out[0].size(), 5 + 77u);
    EXPECT_EQ(out[1].size(), 5 + 77u);
    EXPECT_EQ(out[1].substr(0, 10), "200- !B!5 ");

    // A group administrator is offered the deleted users of the groups it runs.
    session("boss", "2", {{"Other", 1}});
    out = capture([&] { n = list_deleted_users(200); });
    EXPECT_EQ(n, 1);
    // One name: "!B!5 " takes 5 columns and "d7" 2, so 70 blanks pad it to 77.
    EXPECT_EQ(out, std::vector<std::string>{"200- !B!5 d7" + std::string(77 - 7, ' ')});
    session("boss", "2", {{"None", 1}});
    out = capture([&] { n = list_deleted_users(200); });
    EXPECT_EQ(n, 0);
    // With no deleted member in its group the admin gets a count of 0 and a line holding only the
    // prefix.
    EXPECT_EQ(out, std::vector<std::string>{"200- !B!5 "});
}

} // namespace
