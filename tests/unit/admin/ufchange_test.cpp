/*
 * Drives ufchange, the per-user field editor, and its batch forms against user files on a scratch
 * site, acting as boss with flags 1 and the rights given in rights. Each call copies the command
 * text into a writable buffer, captures the reply lines and optionally the return value. The tests
 * then reload the user through load_userfile into the shared ug record to check what was stored.
 * The cases cover value parsing and ranges, name and field refusals, quiet mode, per-field rights,
 * flag rules, and a group administrator spending the group's leech and allotment slots. They also
 * cover brace lists, whole-group and all-user changes, and home directories kept in passwd.
 */
#include "accounts/grouprec.h"
#include "capture.h"
#include "group_site.h"
#include "reply_numbers.h"
#include "accounts/userlock.h"
#include "admin/ufchange.h"
#include "admin/ufchange_batch.h"

#include <vector>

namespace {

// Grants every change right to everyone and defines two stat sections, so sections[0] in the user
// records is DEFAULT and sections[1] is MP3.
const char *rights = "-change *\n-changeratio *\n-changesratio *\n-changeallot *\n-changeflags *\n"
                     "stat_section DEFAULT /*\nstat_section MP3 /mp3/*\n";

class UfChange : public GroupSite {
protected:
    void SetUp() override {
        GroupSite::SetUp();
        config(rights);
        session("boss", "1");
        // anna starts with ratio 3 in DEFAULT and -1 in MP3. She is a Staff member without admin,
        // has logins 2 overall and 3 per host, and a timeframe from 1 to 2.
        put("users/anna", "FLAGS 3\nRATIO 3 -1 \nGROUP Staff 0\nLOGINS 2 3 -1 -1\nTIMEFRAME 1 2\n");
        put("groups/Staff", "GROUP Staff\nSLOTS -1 1 1 1000\n");
    }
    // Writes the acting user's file and resets uf to the same name and flags, so disk and memory
    // agree on who acts. extra adds lines such as a GROUP entry.
    void session(const char *name, const char *flags, const char *extra = "") {
        put(std::string("users/") + name, std::string("FLAGS ") + flags + "\n" + extra);
        clear_user_struct(&uf);
        set_field(uf.name, name);
        set_field(uf.flags, flags);
    }
    // Runs one change; the reply lines, and the result in *result.
    std::vector<std::string> run(const std::string &text, int quiet = 0, int *result = nullptr) {
        std::string t = text;
        reply_capture cap;
        int r = ufchange(200, t.data(), quiet);
        if (result) *result = r;
        return reply_lines(cap.text());
    }
    std::vector<std::string> run_with(int (*fn)(char *), const std::string &text) {
        std::string t = text;
        reply_capture cap;
        fn(t.data());
        return reply_lines(cap.text());
    }
    // Returns ug itself, which the next load overwrites, so each reference is good only until the
    // following load.
    user_rec &load(const char *name) {
        EXPECT_EQ(load_userfile(name), 0) << name;
        return ug;
    }
};

TEST_F(UfChange, FieldValues) {
    // Each refusal must leave anna's file byte for byte and unlocked. Ratio out of range or not a
    // number gives 426. sratio naming DEFAULT, an unknown section or no value gives 423, 424 or
    // 425. An hour of 24 gives 434, and other malformed or out-of-range numbers give 430.
    struct { const char *value_text; const char *last; } refused[] = {
        {"ratio 10", "200 426"}, {"ratio -1", "200 426"}, {"ratio x", "200 426"},
        {"sratio DEFAULT 2", "200 423"}, {"sratio NOPE 2", "200 424"}, {"sratio MP3", "200 425"},
        {"sratio MP3 10", "200 426"}, {"max_dlspeed 10k", "200 430"}, {"max_dlspeed -1", "200 430"},
        {"max_dlspeed 18014398509481984", "200 430"}, // bytes per second would overflow
        {"max_sim_up 30001", "200 430"}, {"max_sim_up -2", "200 430"}, {"max_sim_down 4294967295", "200 430"},
        {"num_logins 5 30001", "200 430"}, {"time_limit -1", "200 430"}, {"idle_time 99999999999", "200 430"},
        {"timeframe 8 24", "200 434"}, {"timeframe 24", "200 434"}, {"credits 12x", "200 430"},
        {"credits 99999999999999999999", "200 430"}, {"expires someday", "200 430"},
        {"wkly_allotment 1,x", "200 430"}, {"wkly_allotment -5", "200 430"},
    };
    std::string before = get("users/anna");
    for (auto &c : refused) {
        auto lines = run(std::string("anna ") + c.value_text);
        ASSERT_FALSE(lines.empty()) << c.value_text;
        EXPECT_EQ(lines.back(), c.last) << c.value_text;
        EXPECT_EQ(get("users/anna"), before) << c.value_text;
        EXPECT_FALSE(exists("users/anna.lock")) << c.value_text;
    }

    // Values use C base prefixes, so 0x10 is 16 and 010 is octal 8. Speeds are stored times 1024,
    // giving 16384 and 8192, and max_sim_up 5abc stores 5.
    const char *accepted[] = {"ratio 2",          "sratio MP3 -1",     "max_dlspeed 0x10",   "max_ulspeed 010",
                              "max_sim_up 5abc",  "max_sim_down -1",   "num_logins 4",       "time_limit 30",
                              "idle_time -1",     "timeframe 22",      "credits -0x10",      "tagline  hi   there ",
                              "comment a comment", "startup_dir /x/y", "wkly_allotment 1,0x400", "expires never"};
    for (const char *a : accepted) EXPECT_EQ(run(std::string("anna ") + a).back(), "200 7") << a;
    user_rec &u = load("anna");
    EXPECT_EQ(u.sections[0].ratio, 2);
    EXPECT_EQ(u.sections[1].ratio, -1);
    EXPECT_EQ(u.max_dlspeed, 16384u);
    EXPECT_EQ(u.max_ulspeed, 8192u);
    EXPECT_EQ(u.max_sim_uploads, 5);
    EXPECT_EQ(u.max_sim_downloads, -1);
    EXPECT_EQ(u.max_logins, 4);
    EXPECT_EQ(u.max_logins_per_host, 3); // a missing second number keeps the old one
    EXPECT_EQ(u.time_limit, 30);
    // timeframe 22 sets only the start; the end keeps its old 2.
    EXPECT_EQ(u.timeframe_start, 22);
    EXPECT_EQ(u.timeframe_end, 2);
    // credits -0x10 lands in section 0, DEFAULT, as -16.
    EXPECT_EQ(u.sections[0].credits, -16);
    // The outer spaces go and the inner runs collapse to one.
    EXPECT_STREQ(u.tagline, "hi there");
    EXPECT_STREQ(u.comment, "a comment");
    EXPECT_STREQ(u.startup_dir, "/x/y");
    // The value is section,amount: 1,0x400 picks MP3 and 1024.
    EXPECT_EQ(u.allotment_section, 1);
    EXPECT_EQ(u.weekly_allotment, 1024u);
    EXPECT_EQ(u.sections[1].credits, 1024); // raised to the allotment
    // expires never stores 0.
    EXPECT_EQ(u.expires, 0);

    // Only the leading date is read; the words after it are ignored.
    EXPECT_EQ(run("anna expires 2030-01-02 and more").back(), "200 7");
    // tm_year counts from 1900 and tm_mon stays 0, so tm is local midnight on the day the command
    // named.
    struct tm tm {};
    tm.tm_year = 130;
    tm.tm_mday = 2;
    EXPECT_EQ(load("anna").expires, mktime(&tm));

    // A line is logged even when old and new are equal, as the MP3 ratio shows. num_logins logs
    // both numbers, and the timeframe line is written without quotes around the names.
    std::string sysop = log("sysop.log");
    for (const char *l : {"'boss' changed ratio for 'anna' from '3' to '2'",
                          "'boss' changed MP3 ratio for 'anna' from '-1' to '-1'",
                          "'boss' changed max_dlspeed for 'anna' from '0' to '16384'",
                          "'boss' changed num_logins for 'anna' from '2 3' to '4 3'",
                          "boss changed timeframe for anna from '1 2' to '22 2'",
                          "'boss' changed wkly_allotment for 'anna' from '0,0' to '1,1024'"})
        EXPECT_NE(sysop.find(l), std::string::npos) << l;
}

TEST_F(UfChange, NamesFieldsAndRefusals) {
    put("users/default.user", "FLAGS 3\n");
    put("users/gone", "FLAGS 36\n");
    // The bare field list is a 413 header followed by one 414 row for each of 18 fields.
    std::vector<std::string> field_list = {"200-413"};
    for (int i = 0; i < 18; ++i) field_list.push_back("200-414");
    // with joins two line lists; rows is the field list without its header.
    auto with = [&](std::vector<std::string> head, std::vector<std::string> tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    std::vector<std::string> rows(field_list.begin() + 1, field_list.end());
    // Empty input gives 251, and a name alone or the mixed-case helper word gives the field list
    // and 200 7. Unknown or path-like names give 311, the template 415, and a field without a
    // value 416. An unknown field prints the list and ends on an empty 200 line, with 417 first
    // when a value followed. gone, with flags 36, gets 590. The flags rows give 420 for a bare 3,
    // 419 for +26, a text reply for +2, and 421 then success for +3, which anna already has.
    struct { const char *text; std::vector<std::string> lines; } cases[] = {
        {"", {"200 251"}},
        {"anna", with(field_list, {"200 7"})},
        {"HeLpEr ratio 1", with(field_list, {"200 7"})},
        {"nobody ratio 1", {"200 311"}},
        {"a/b ratio 1", {"200 311"}},
        {"default.user ratio 1", {"200 415"}},
        {"anna ratio", {"200 416"}},
        {"anna bogus", with(with({"200-413"}, rows), {"200 "})},
        {"anna bogus 1", with(with({"200-417", "200-413", "200- "}, rows), {"200 "})},
        {"gone tagline x", {"200 590"}},
        {"anna flags 3", {"200 420"}},
        {"anna flags +26", {"200 419"}},
        {"anna flags +2", {"200 Flag '2' : Use SITE CHGADMIN to change."}},
        {"anna flags +3", {"200-421", "200 7"}},
    };
    for (auto &c : cases) {
        EXPECT_EQ(run(c.text), c.lines) << c.text;
        EXPECT_FALSE(exists("users/anna.lock")) << c.text;
        // Quiet: the same refusals say nothing at all.
        if (c.lines.back() != "200 7") {
            EXPECT_TRUE(run(c.text, 1).empty()) << c.text;
        }
    }

    // Rights: -change for ordinary fields, each own keyword for the others.
    config("-change !*\n-changeratio *\nstat_section DEFAULT /*\n");
    int r = 0;
    auto lines = run("anna tagline x", 0, &r);
    // A refused change returns 1.
    EXPECT_EQ(r, 1);
    EXPECT_NE(lines.back().find("200"), std::string::npos);
    EXPECT_EQ(run("anna ratio 1").back(), "200 7");
    EXPECT_EQ(run("anna flags +3").back().substr(0, 3), lines.back().substr(0, 3));
    EXPECT_TRUE(run("anna tagline x", 1).empty());
    // The tagline was never written, so the file still yields the default text.
    EXPECT_STREQ(load("anna").tagline, "No TagLine Set");
}

TEST_F(UfChange, SiteopFlagsNeedMaster) {
    put("users/root2", "FLAGS 1\n");
    // Changing another user who holds flag 1 needs the acting user to be named master; otherwise
    // the reply is 418.
    EXPECT_EQ(run("root2 flags +3").back(), "200 418");
    EXPECT_EQ(run("boss flags +3").back(), "200 7"); // one's own flags need no master
    // Names boss as master for the rest of the test.
    config(std::string(rights) + "master boss\n");
    // Anonymous and admin flags never go together; the flags stay as they were.
    EXPECT_EQ(run("root2 flags +8").back(), "200 Error: cannot give both anonymous and admin flags.");
    EXPECT_STREQ(load("root2").flags, "1");
    EXPECT_FALSE(exists("users/root2.lock"));
    // +3-1 adds 3 and removes 1 in one spec, leaving 3.
    EXPECT_EQ(run("root2 flags +3-1").back(), "200 7");
    EXPECT_STREQ(load("root2").flags, "3");
    EXPECT_NE(log("sysop.log").find("'boss' changed flags for 'root2' from '1' to '3'"), std::string::npos);
}

TEST_F(UfChange, GroupAdministratorSpendsSlots) {
    // gad, with flags 23, administers Staff through the 1 on its GROUP line. The group starts with
    // one leech slot and two allotment slots of at most 1000 each.
    session("gad", "23", "GROUP Staff 1\n");
    put("users/bob", "FLAGS 3\nRATIO 3\nGROUP Staff 0\n");
    put("users/leo", "FLAGS 3\nRATIO 2\nGROUP Staff 0\n");
    put("users/out", "FLAGS 3\nGROUP users 0\n");
    put("users/op", "FLAGS 1\nGROUP Staff 0\n");
    put("groups/Staff", "GROUP Staff\nSLOTS -1 1 2 1000\n");
    // Cuts the SLOTS line out of Staff's file as it stands on disk after each step.
    auto slots = [&] {
        std::string t = get("groups/Staff");
        size_t at = t.find("SLOTS");
        return t.substr(at, t.find('\n', at) - at);
    };
    // Steps share state. anna moving to ratio 0 takes the only leech slot, so bob then gets 429,
    // and her return to ratio 3 gives the slot back. Ratio 2 gives 428, leo at ratio 2 cannot go
    // to 0, a user outside Staff gives 308 and one with flag 1 gives 479. Over 1000 gives 493 and
    // section 1 gives 491. Each first allotment spends a slot, and an allotment of 0 returns it;
    // with no slots left, leo gets 492.
    struct { const char *text; const char *last; const char *slots_after; } steps[] = {
        {"anna ratio 2", "200 428", "SLOTS -1 1 2 1000"},
        {"leo ratio 0", "200 589", "SLOTS -1 1 2 1000"},
        {"anna ratio 0", "200 7", "SLOTS -1 0 2 1000"},
        {"bob ratio 0", "200 429", "SLOTS -1 0 2 1000"},
        {"anna ratio 3", "200 7", "SLOTS -1 1 2 1000"}, // the leech slot comes back
        {"out ratio 3", "200 308", "SLOTS -1 1 2 1000"},
        {"op ratio 3", "200 479", "SLOTS -1 1 2 1000"},
        {"anna wkly_allotment 2000", "200 493", "SLOTS -1 1 2 1000"},
        {"anna wkly_allotment 1,500", "200 491", "SLOTS -1 1 2 1000"},
        {"anna wkly_allotment 500", "200 7", "SLOTS -1 1 1 1000"},
        {"anna wkly_allotment 600", "200 7", "SLOTS -1 1 1 1000"}, // already has one
        {"bob wkly_allotment 500", "200 7", "SLOTS -1 1 0 1000"},
        {"leo wkly_allotment 500", "200 492", "SLOTS -1 1 0 1000"},
        {"anna wkly_allotment 0", "200 7", "SLOTS -1 1 1 1000"},
    };
    for (auto &s : steps) {
        EXPECT_EQ(run(s.text).back(), s.last) << s.text;
        EXPECT_EQ(slots(), s.slots_after) << s.text;
        EXPECT_FALSE(exists("groups/Staff.lock")) << s.text;
    }
    EXPECT_EQ(load("anna").sections[0].ratio, 3);
    // Counters of -2 refuse both kinds of change, with 427 and 490.
    put("groups/Staff", "GROUP Staff\nSLOTS -1 -2 -2 0\n");
    EXPECT_EQ(run("anna ratio 0").back(), "200 427");
    EXPECT_EQ(run("anna wkly_allotment 5").back(), "200 490");
}

TEST_F(UfChange, BatchForms) {
    // bob is in Staff only through a private slot, cid only as lowercase staff, and broken has an
    // empty file.
    put("users/bob", "FLAGS 3\nGROUP users 0\nPRIVATE Staff\n");
    put("users/cid", "FLAGS 3\nGROUP staff 0\n");
    put("users/default.user", "FLAGS 3\nGROUP Staff 0\n");
    put("users/broken", "");
    // The list yields one 411 and two 412 lines before the closing 406, and bob's tagline shows
    // the change reached him.
    EXPECT_EQ(run_with(ufchange_mult, "{ anna bob nobody } tagline hi there"),
              (std::vector<std::string>{"200-411", "200-412", "200-412", "200 406"}));
    EXPECT_STREQ(load("bob").tagline, "hi there");
    // A missing closing brace and a list of 31 names both give 530 410, and anna keeps her
    // tagline.
    EXPECT_EQ(run_with(ufchange_mult, "{ anna bob tagline x"), (std::vector<std::string>{"530 410"}));
    std::string many = "{";
    for (int i = 0; i < 31; ++i) many += " anna";
    EXPECT_EQ(run_with(ufchange_mult, many + " } tagline x"), (std::vector<std::string>{"530 410"}));
    EXPECT_STREQ(load("anna").tagline, "hi there");

    // Exactly the group name, in a group or a private slot.
    EXPECT_EQ(run_with(ufchange_grp, "Staff tagline staff"), (std::vector<std::string>{"200 409"}));
    EXPECT_STREQ(load("anna").tagline, "staff");
    EXPECT_STREQ(load("bob").tagline, "staff");
    EXPECT_STREQ(load("cid").tagline, "No TagLine Set");
    EXPECT_EQ(get("users/default.user"), "FLAGS 3\nGROUP Staff 0\n");
    // No group name gives 407; a group with nothing to change gives 408.
    EXPECT_EQ(run_with(ufchange_grp, ""), (std::vector<std::string>{"200 407"}));
    EXPECT_EQ(run_with(ufchange_grp, "Staff "), (std::vector<std::string>{"200 408"}));

    // Every user file is changed, boss's included, while the empty broken file stays as it was.
    EXPECT_EQ(run_with(ufchange_all, "comment all"), (std::vector<std::string>{"200 409"}));
    for (const char *n : {"anna", "bob", "cid", "boss"}) EXPECT_STREQ(load(n).comment, "all") << n;
    EXPECT_EQ(get("users/broken"), "");
}

TEST_F(UfChange, HomeDirectoryLivesInThePasswdFile) {
    // Adds the homedir right and /site as the lowest allowed home.
    config(std::string(rights) + "-changehomedir *\nmin_homedir /site\n");
    put("passwd", "anna:x:101:100:01-01-26:/site/old:/bin/false\n");
    std::string user = get("users/anna");
    EXPECT_EQ(run("anna homedir"), (std::vector<std::string>{"200 53"})); // an empty value shows it
    // /etc lies outside /site, so the reply is 98 and passwd is not touched.
    EXPECT_EQ(run("anna homedir /etc"), (std::vector<std::string>{"200 98"}));
    EXPECT_EQ(get("passwd"), "anna:x:101:100:01-01-26:/site/old:/bin/false\n");
    // A home under /site goes into the sixth passwd field after a 433 line.
    EXPECT_EQ(run("anna homedir /site/anna"), (std::vector<std::string>{"200-433", "200 7"}));
    EXPECT_EQ(get("passwd"), "anna:x:101:100:01-01-26:/site/anna:/bin/false\n");
    EXPECT_FALSE(exists("users/anna.lock"));
    EXPECT_NE(log("sysop.log").find("'boss' changed homedir for 'anna' to /site/anna"), std::string::npos);
}

} // namespace
