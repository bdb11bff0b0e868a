// Every SITE word, in both forms, before login, without its right and with
// it: each line gets exactly one final reply, and a refused line runs
// nothing.
#include "control/cmdtab.h"
#include "session_fixture.h"

#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sys/stat.h>

namespace {

// The expected outcome of one line. A code of REACHED means the line must reach its handler, and
// string 0 leaves the text unchecked.
struct want {
    int code, string; // string 0: any text
};
// syntax is a malformed line, refused is a missing right, and help_page is what a word sent
// without its needed argument answers.
const want syntax{500, 5};
const want refused{200, 22};
const want help_page{200, 7};
const want handler{REACHED, 0};

// Words that take no argument. Given one, they are syntax errors whether or not the right is held,
// so their form is checked before any right.
const std::set<std::string> bare = {"TIME", "WHO", "SWHO", "STAT", "TRAFFIC", "WELCOME", "VERS",
                                    "GROUPS", "CDPATH"};

// CHMOD and IDLE need a numeric first argument, and CHMOD also needs a file. The generic "arg"
// would be a syntax error for them, so they get a well-formed line instead.
std::string line_for(const std::string& word, bool arg) {
    if (word == "CHMOD") return arg ? "SITE CHMOD 644 f" : "SITE CHMOD";
    if (word == "IDLE") return arg ? "SITE IDLE 300" : "SITE IDLE";
    return "SITE " + word + (arg ? " arg" : "");
}

// The one final reply of a line, checked by the NOOP that follows it.
void expect_single(driven_session& s, const std::string& line, want w) {
    auto r = s.cmd(line);
    // For a REACHED outcome only the arrival at the handler is tested; otherwise the final reply
    // code must match.
    if (w.code == REACHED) {
        EXPECT_TRUE(reached_handler(r)) << line << ": " << (r.empty() ? "(none)" : r.back());
    } else {
        EXPECT_EQ(reply_code(r), w.code) << line << ": " << (r.empty() ? "(none)" : r.back());
    }
    if (w.string) {
        EXPECT_TRUE(is_string_reply(r, w.code, w.string)) << line << ": " << r.back();
    }
    // The NOOP's reply must be the very next one. A second final reply left over from the line
    // under test would show up here instead.
    EXPECT_TRUE(is_string_reply(s.cmd("NOOP"), 200, 9)) << "after " << line;
}

// Each right name becomes a configuration line with " *" appended, giving the session every right
// the SITE words test.
std::vector<std::string> all_rights() {
    std::vector<std::string> conf;
    for (const char *r : {"-misc", "-dirs", "-who", "-swho", "-stat", "-stats", "-traffic", "-syslog",
                          "-errlog", "-reqlog", "-logins", "-info", "-help", "-user", "-msg", "-kill",
                          "-kick", "-emulate", "-renuser", "-adduser", "-gadduser", "-deluser", "-readd",
                          "-grpadd", "-grpdel", "-chgrp", "-give", "-take", "-nuke", "-unnuke", "-addip",
                          "-delip", "-change", "-flags", "-undupe", "-predupe", "-users", "-group",
                          "-groups", "-grpnfo", "-grpren", "-ginfo", "-onel", "-oneladd", "-request",
                          "-requestadd", "-seen", "-laston", "-purge", "-wipe", "-chpass", "-passwd",
                          "-show", "-grpchange", "-grp", "-chgadmin", "-chmod"})
        conf.push_back(std::string(r) + " *");
    return conf;
}

} // namespace

TEST(SiteGrammar, NothingBeforeLogin) {
    scratch_site site;
    driven_session s(site.session(false));
    // sitetab ends at an entry with a null name. Each word is sent both bare and with an argument.
    for (const tab *t = sitetab; t->name; ++t)
        for (bool arg : {false, true}) expect_single(s, line_for(t->name, arg), {530, 8});
}

TEST(SiteGrammar, RefusedWithoutTheRight) {
    scratch_site site;
    driven_session s(site.session(true));
    // Words whose form is wrong are syntax errors before any right is tested;
    // XDUPE has no right and CHANGE with an argument tests per field.
    const std::map<std::string, std::pair<want, want>> other = {
        {"EMULATE", {syntax, refused}}, {"CHMOD", {syntax, refused}},
        {"XDUPE", {handler, handler}}, {"CHANGE", {refused, handler}},
    };
    for (const tab *t = sitetab; t->name; ++t) {
        auto it = other.find(t->name);
        // Unless listed, a bare line is refused. With an argument, a word from bare is a syntax
        // error and any other is refused.
        want without = it != other.end() ? it->second.first : refused;
        want with = it != other.end() ? it->second.second : bare.count(t->name) ? syntax : refused;
        expect_single(s, line_for(t->name, false), without);
        expect_single(s, line_for(t->name, true), with);
    }
}

TEST(SiteGrammar, EveryWordReachesItsAction) {
    scratch_site site(all_rights());
    driven_session s(site.session(true));
    // Unless listed: the help page without argument, the handler with one.
    const std::map<std::string, std::pair<want, want>> other = {
        {"TIME", {handler, syntax}}, {"WHO", {handler, syntax}}, {"SWHO", {handler, syntax}},
        {"STAT", {handler, syntax}}, {"TRAFFIC", {handler, syntax}}, {"WELCOME", {help_page, syntax}},
        {"VERS", {{200, 194}, syntax}}, {"GROUPS", {handler, syntax}}, {"CDPATH", {{214, 0}, syntax}},
        {"IDLE", {{200, 210}, {200, 212}}}, {"CHMOD", {syntax, {550, 0}}},
        {"EMULATE", {syntax, handler}}, {"HELP", {{214, 230}, {502, 231}}},
        {"ALIAS", {{214, 0}, {502, 238}}}, {"GADDUSER", {help_page, {530, 192}}},
        {"TAGLINE", {{200, 195}, handler}}, {"SEEN", {{200, 202}, handler}},
        {"RENUSER", {{200, 191}, handler}}, {"PASSWD", {{200, 198}, handler}},
        {"CHPASS", {{200, 201}, handler}}, {"COLOR", {handler, handler}},
        {"READD", {handler, handler}}, {"USER", {handler, handler}}, {"USERS", {handler, handler}},
        {"STATS", {handler, handler}}, {"FLAGS", {handler, handler}}, {"GROUP", {handler, handler}},
        {"XDUPE", {handler, handler}}, {"ONEL", {handler, handler}}, {"REQUEST", {handler, handler}},
        {"NEW", {handler, handler}}, {"NUKES", {handler, handler}}, {"UNNUKES", {handler, handler}},
        {"LASTON", {handler, handler}}, {"SYSLOG", {handler, handler}}, {"ERRLOG", {handler, handler}},
        {"REQLOG", {handler, handler}}, {"LOGINS", {handler, handler}},
    };
    for (const tab *t = sitetab; t->name; ++t) {
        auto it = other.find(t->name);
        // A word whose help text begins with "[num] [section]" runs its handler even without an
        // argument, instead of showing its help page. find returning 0 means the text starts with
        // it.
        bool top = std::string(t->help).find("[num] [section]") == 0;
        want without = it != other.end() ? it->second.first : top ? handler : help_page;
        want with = it != other.end() ? it->second.second : handler;
        expect_single(s, line_for(t->name, false), without);
        expect_single(s, line_for(t->name, true), with);
    }
}

TEST(SiteGrammar, QuietRights) {
    // Only -delownip and -passwd are granted. STAT and EMULATE fall outside them and are refused.
    scratch_site site({"-delownip *", "-passwd *"});
    driven_session s(site.session(true));
    // Either DELIP right reaches the handler; STAT refuses with the -stat text.
    expect_single(s, "SITE DELIP u 1.2.3.4", handler);
    expect_single(s, "SITE DELIP", help_page);
    expect_single(s, "SITE STAT", refused);
    expect_single(s, "SITE EMULATE other", refused);
    // PASSWD: at most 20 characters reach the password change.
    expect_single(s, "SITE PASSWD " + std::string(21, 'p'), {200, 199});
    expect_single(s, "SITE PASSWD " + std::string(20, 'p'), handler);
}

TEST(SiteGrammar, IdleSetsTheIdleTime) {
    scratch_site site({"-misc *"});
    driven_session s([&] {
        site.session(true)();
        // maxtimeout 7200 is the largest idle time SITE IDLE accepts.
        maxtimeout = 7200;
    });
    // 0 and 7201 are out of range. 4294967297 is 2^32 + 1, which cut to 32 bits would read as 1.
    // The last value overflows 64 bits. All four get 501 string 211.
    for (const char *l : {"SITE IDLE 0", "SITE IDLE 7201", "SITE IDLE 4294967297", "SITE IDLE 99999999999999999999999"})
        expect_single(s, l, {501, 211});
    expect_single(s, "SITE IDLE x", syntax);
    expect_single(s, "SITE IDLE 7200", {200, 212});
    // An idle time of 1 second then takes effect: the 421 string 185 reply comes within 2.5
    // seconds and the connection closes.
    expect_single(s, "SITE IDLE 1", {200, 212});
    EXPECT_TRUE(is_string_reply(s.reply(2500), 421, 185));
    EXPECT_TRUE(s.closed());
}

TEST(SiteGrammar, ChmodStaysInTheHome) {
    scratch_site site({"-chmod *"});
    site.write("f", "x");
    chmod(site.path("f").c_str(), 0600);
    std::string outside = site.dir + "/outside";
    std::ofstream(outside) << "x";
    chmod(outside.c_str(), 0600);
    driven_session s(site.session(true));
    // Masking st_mode with 07777 keeps the permission bits together with the setuid, setgid and
    // sticky bits.
    auto mode = [](const std::string& p) {
        struct stat st;
        stat(p.c_str(), &st);
        return st.st_mode & 07777;
    };
    expect_single(s, "SITE CHMOD 755 f", {200, 9});
    EXPECT_EQ(mode(site.path("f")), 0755u);
    // 1755 adds the sticky bit, 789 has digits that are not octal, and the last two are too large.
    // Each is refused and the file keeps 0755.
    for (const char *l : {"SITE CHMOD 1755 f", "SITE CHMOD 789 f", "SITE CHMOD 4294967739 f",
                          "SITE CHMOD 99999999999999999999 f"}) {
        expect_single(s, l, {501, 208});
        EXPECT_EQ(mode(site.path("f")), 0755u) << l;
    }
    // A line without a file, or with a non-numeric mode, is a syntax error.
    expect_single(s, "SITE CHMOD 644", syntax);
    expect_single(s, "SITE CHMOD x f", syntax);
    // A path leaving the home through ".." is answered either with 501 string 584 or with a 550.
    // Either way the outside file must keep its 0600 mode.
    auto r = s.cmd("SITE CHMOD 777 ../outside");
    EXPECT_TRUE(is_string_reply(r, 501, 584) || reply_code(r) == 550) << r.back();
    EXPECT_EQ(mode(outside), 0600u);
}
