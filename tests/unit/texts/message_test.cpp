/*
 * Renders message files inside a temporary site and captures what goes to the client through
 * reply_capture. MessageTest adds text and help directories to the TempSite layout. Its show
 * helper returns the captured reply and passes show_message's result out through an optional
 * pointer. ShowLogTest builds on it to drive show_log against a sysop.log that each test writes,
 * with stamp giving the 24-character ctime prefix that log lines start with. Tests change globals
 * such as zonecorr, userid, uf, cc and the cookie store, so TearDown resets zonecorr and the
 * template test clears the store itself.
 */
#include "accounts/userrec.h"
#include "process/globals.h"
#include "texts/cookie.h"
#include "texts/message.h"
#include "wire/reply.h"
#include "process/util.h"
#include "capture.h"
#include "temp_site.h"
#include "texts/cookie_store.h"
#include "site/directives.h"
#include "texts/exec_cookie.h"
#include "texts/showlog.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class MessageTest : public TempSite {
protected:
    void SetUp() override {
        TempSite::SetUp();
        // show_text and show_help read from these two directories, as
        // ShowTextAndHelpNameTheirDirectories relies on.
        for (const char *d : {"/text", "/help"}) mkdir((dir + d).c_str(), 0755);
    }
    void TearDown() override {
        // The rotation test sets zonecorr to pick a variant. Resetting it keeps a leftover offset
        // from reaching later tests in the same process.
        zonecorr = 0;
        TempSite::TearDown();
    }
    // Renders a file and returns what went to the client.
    std::string show(const std::string &path, int *result = nullptr) {
        reply_capture cap;
        int r = show_message(250, path.c_str());
        if (result) *result = r;
        return cap.text();
    }
};

TEST_F(MessageTest, RendersLinesAsContinuationsAndCounts) {
    // The expected output shows that \r\n ends a line and that a carriage return at the start of a
    // line comes out as a blank. A last line with no feed is still sent.
    std::string p = put("text/welcome", "Hello %[%s]Iu\r\n\rindented\nlast line no feed");
    set_field(uf.name, "bob");
    int r = 0;
    EXPECT_EQ(show(p, &r), "250- Hello bob\r\n250-  indented\r\n250- last line no feed\r\n");
    // The result is one more than the number of lines shown: three lines give 4, a path that opens
    // but yields no lines gives 1, and a missing file gives 0.
    EXPECT_EQ(r, 4);

    EXPECT_EQ(show(dir + "/text/none", &r), "");
    EXPECT_EQ(r, 0); // missing: nothing shown
    EXPECT_EQ(show(dir + "/text", &r), "");
    EXPECT_EQ(r, 1); // exists but has no lines to read

    // A line longer than the reader's limit comes out as two lines.
    std::string long_line(1500, 'x');
    // The 1500-character line splits after 1023 characters, so 477 characters go on a second reply
    // line, and the result is 2 + 1 = 3.
    p = put("text/long", long_line + "\n");
    std::string out = show(p, &r);
    EXPECT_EQ(r, 3);
    EXPECT_EQ(out, "250- " + long_line.substr(0, 1023) + "\r\n250- " + long_line.substr(1023) + "\r\n");
}

TEST_F(MessageTest, RotationStopsAtTheFirstMissingVariant) {
    std::string p = put("text/motd", "base\n");
    put("text/motd.1", "one\n");
    put("text/motd.2", "two\n");
    put("text/motd.4", "four\n"); // motd.3 is missing: never shown
    const char *expect[] = {"250- base\r\n", "250- one\r\n", "250- two\r\n"};
    // Only base, .1 and .2 take part, so there are three variants; each wanted one gets up to
    // three attempts.
    for (int want = 0; want < 3; ++want) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            time_t before = time(nullptr);
            // The offset makes (before + zonecorr) % 3 equal want. For example, before % 3 = 2 and
            // want 0 give zonecorr (0 - 2 + 3) % 3 = 1, and 2 + 1 leaves remainder 0.
            zonecorr = static_cast<int>((want - before % 3 + 3) % 3);
            std::string out = show(p);
            if (time(nullptr) != before) continue; // a second boundary passed: retry
            EXPECT_EQ(out, expect[want]) << "variant " << want;
            break;
        }
    }
}

TEST_F(MessageTest, FlagAndGroupDirectives) {
    std::string inner = put("text/inner", "secret text\n");
    // The outer file mixes a flag-limited include, an include with no flags, a flags value with no
    // path, a group include padded with blanks, and an include for a group the user lacks.
    std::string p = put("text/outer",
                        "top\n"
                        "%=17" + inner + "\n"
                        "%=" + inner + "\n"
                        "%=1\n"
                        "%@staff   " + inner + "  \n"
                        "%@other " + inner + "\n");
    int r = 0;
    // With no flags and no private groups, only "top" is shown, and none of the directive lines is
    // echoed as text.
    EXPECT_EQ(show(p, &r), "250- top\r\n");
    EXPECT_EQ(r, 2);

    set_field(uf.flags, "7");
    set_field(uf.private_groups[3], "staff");
    // With flag 7 and group staff set, exactly two directive lines include the inner text, and
    // each of them adds that text's own result of 2.
    EXPECT_EQ(show(p, &r), "250- top\r\n250- secret text\r\n250- secret text\r\n");
    EXPECT_EQ(r, 1 + 1 + 2 + 2); // the included texts add their own results
}

TEST_F(MessageTest, SelfInclusionEnds) {
    std::string p = dir + "/text/loop";
    // The file includes itself with %!, and the test only requires that the recursion stops
    // somewhere between 2 and 16 copies.
    put("text/loop", "line\n%!" + p + "\n");
    int r = 0;
    std::string out = show(p, &r);
    size_t lines = 0;
    // Each search restarts one character after the last hit, so every copy of the line is counted
    // once.
    for (size_t i = out.find("250- line"); i != std::string::npos; i = out.find("250- line", i + 1)) ++lines;
    EXPECT_GE(lines, 2u);
    EXPECT_LE(lines, 16u);
    EXPECT_GT(r, 2);
}

TEST_F(MessageTest, DirectivesOfMissingListingsRenderNothing) {
    std::string p = put("text/lists",
                        "%REQS\n%ONEL\n%LASTON\n%WEEKUP 5\n%NUKES05\n%UNNUKES\n%WHO\n%NEW10 /site\n"
                        "%EXEC /nonexistent/program\n%NUKETOP\nafter\n");
    int r = 0;
    // Requests, oneliners and the last-online list say that the site keeps none.
    EXPECT_EQ(show(p, &r), "250- No such string (number 149) found!\r\n250- No such string (number 573) found!\r\n"
                           "250- No such string (number 570) found!\r\n250- after\r\n");
    // Only "after" counts toward the result (1 + 1). The three not-found messages and the silent
    // directives add nothing.
    EXPECT_EQ(r, 2);
}

TEST_F(MessageTest, DisplayFileSendsLinesAsTheyStand) {
    // display_file sends %[ cookies and %! includes verbatim, but it still turns the leading
    // carriage return into a blank.
    std::string p = put("file.diz", "%[%s]Iu and %!x\n\rline\n");
    int shown, missing;
    std::string out;
    {
        reply_capture cap;
        shown = display_file(250, p.c_str());
        missing = display_file(250, (dir + "/none").c_str());
        out = cap.text();
    }
    // Unlike show_message, display_file returns 1 for a file it could show, whatever its line
    // count, and 0 for a missing one.
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(out, "250- %[%s]Iu and %!x\r\n250-  line\r\n");
}

TEST_F(MessageTest, ShowTextAndHelpNameTheirDirectories) {
    put("text/site.rules", "rules\n");
    put("help/site.nuke", "nuke help\n");
    int rules, nothing;
    std::string out;
    {
        reply_capture cap;
        // The format and its argument build the name "site.rules", which is looked up under text,
        // while show_help looks under help. rules is one line + 1 = 2, and the missing
        // text/nothing gives 0.
        rules = show_text(200, "site.%s", "rules");
        show_help(200, "site.%s", "nuke");
        nothing = show_text(200, "%s", "nothing");
        out = cap.text();
    }
    EXPECT_EQ(rules, 2);
    EXPECT_EQ(nothing, 0);
    EXPECT_EQ(out, "200- rules\r\n200- nuke help\r\n");
}

class ShowLogTest : public MessageTest {
protected:
    // args holds an optional day count and an optional text filter, and the result is what
    // show_log returned.
    std::string view(const char *args, int *result) {
        reply_capture cap;
        *result = show_log(200, args, "sysop.log");
        return cap.text();
    }
    static std::string stamp(time_t t) {
        char b[64];
        // ctime_r writes the fixed 24-character date followed by a newline, so taking 24
        // characters keeps only the date.
        ctime_r(&t, b);
        return std::string(b, 24);
    }
};

TEST_F(ShowLogTest, MissingAndEmptyLogs) {
    // r starts at 1 so the test can see show_log set it to 0. A missing log ends in a final "200 "
    // reply carrying text 154, and an empty log gives 310.
    int r = 1;
    std::string out = view("", &r);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(out.rfind("200 ", 0), 0u);
    EXPECT_NE(out.find("154"), std::string::npos);
    put("logs/sysop.log", "");
    out = view("", &r);
    EXPECT_EQ(r, 0);
    EXPECT_NE(out.find("310"), std::string::npos);
}

TEST_F(ShowLogTest, DayAndTextFilters) {
    time_t now = time(nullptr);
    std::string old = stamp(now - 5 * 86400) + " alice did OLD";
    std::string fresh = stamp(now) + " bob did NEW";
    put("logs/sysop.log", old + "\n" + fresh + "\n" + stamp(now) + " alice did NEW\n");
    int r = 0;
    // A limit of 2 days drops the line stamped five days back and keeps both lines stamped now.
    std::string out = view("2", &r);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(out.find("OLD"), std::string::npos);
    EXPECT_NE(out.find("200- " + fresh + "\r\n"), std::string::npos);

    put("logs/sysop.log", old + "\n" + fresh + "\n" + "last line without feed");
    // With only a text filter and leading blanks, no day limit applies, so alice's old line is
    // shown while bob's line is filtered out.
    out = view("  alice", &r);
    EXPECT_EQ(r, 1);
    EXPECT_NE(out.find("200- " + old + "\r\n"), std::string::npos);
    EXPECT_EQ(out.find("bob"), std::string::npos);
    out = view("", &r);
    // Only a line feed is removed: the last real character stays.
    EXPECT_NE(out.find("200- last line without feed\r\n"), std::string::npos);
    // The day count and the text filter both apply, so only NEW lines from the last 7 days remain.
    out = view("7 NEW", &r);
    EXPECT_NE(out.find("bob did NEW"), std::string::npos);
    EXPECT_EQ(out.find("OLD"), std::string::npos);
}

TEST_F(ShowLogTest, ShortLineWithDaysIsReportedAsCorrupt) {
    // With a day filter, a line too short to carry a date is sent back as the final 200 reply, the
    // result is 0, and error.log names the log and the line.
    put("logs/sysop.log", "Mon Jan  1 00:00:00 2024 fine\nbroken line\n");
    int r = 1;
    std::string out = view("3", &r);
    EXPECT_EQ(r, 0);
    EXPECT_NE(out.find("200 broken line\r\n"), std::string::npos);
    EXPECT_NE(log("error.log").find("Error: sysop.log log is corrupted: broken line"), std::string::npos);
}

} // namespace

namespace {

// Each row gives the line, the directive name match_directive should return, and the argument it
// should fill in. Matching is case-sensitive and only at the start of the line. For %NUKES,
// %UNNUKES and %NEW the argument is at most two characters, digits or not, as "%NUKESabc" giving
// "ab" shows. %NUKETOP, %EXEC, %= and %@ keep the rest of the line, blanks included, and %WHO
// ignores trailing text.
TEST(Directives, PrefixAndArgument) {
    struct {
        const char *line, *prefix, *arg;
    } rows[] = {
        {"%NUKES", "%NUKES", ""},
        {"%NUKESabc", "%NUKES", "ab"},
        {"%NUKES5", "%NUKES", "5"},
        {"%UNNUKES10 more", "%UNNUKES", "10"},
        {"%NUKETOP 5 =grp", "%NUKETOP", " 5 =grp"},
        {"%NEW10 /site/incoming", "%NEW", "10"},
        {"%WHO trailing", "%WHO", ""},
        {"%=17/ftp-data/x", "%=", "17/ftp-data/x"},
        {"%@admins /x", "%@", "admins /x"},
        {"%EXEC /bin/prog a b", "%EXEC", " /bin/prog a b"},
        {"%ALLDN", "%ALLDN", ""},
        {" %WHO", nullptr, ""},
        {"%who", nullptr, ""},
        {"%[%s]Iu", nullptr, ""},
    };
    for (auto &r : rows) {
        std::string arg;
        const char *prefix = match_directive(r.line, arg);
        // A null expected prefix means the line is not a directive: it starts with a blank, is
        // lower case, or is a cookie.
        if (!r.prefix) {
            EXPECT_EQ(prefix, nullptr) << r.line;
            continue;
        }
        ASSERT_NE(prefix, nullptr) << r.line;
        EXPECT_STREQ(prefix, r.prefix) << r.line;
        EXPECT_EQ(arg, r.arg) << r.line;
    }
}

} // namespace

namespace {

TEST_F(MessageTest, ShowTemplateLoadsOnceAndRendersEveryLine) {
    // The expected output shows %[%d]c rendering cc.count and %[%s]Wu rendering cc.s[4].
    put("text/row.body", "row %[%d]c\nname %[%s]Wu\n");
    cc.count = 3;
    set_field(cc.s[4], "carol");
    std::string out;
    {
        reply_capture cap;
        show_template(200, "row.body");
        // The second call renders the first contents, so show_template reads the file only once
        // for this name.
        put("text/row.body", "changed on disk\n"); // the store keeps the first load
        show_template(200, "row.body");
        out = cap.text();
    }
    EXPECT_EQ(out, "200- row 3\r\n200- name carol\r\n200- row 3\r\n200- name carol\r\n");
    // The store is cleared so that later tests load row.body again instead of reusing this copy.
    clear_cookie_store();
}

} // namespace

namespace {

TEST_F(MessageTest, ExecDirectiveSendsAtMost999ProgramLines) {
    userid = 0;
    // The program prints its first two arguments and then 1200 numbered lines, which is more than
    // the exec cookie passes on.
    std::string prog = put("prog", "#!/bin/sh\necho \"args: $1 $2\"\ni=0\nwhile [ $i -lt 1200 ]; do echo \"l$i\"; "
                                   "i=$((i+1)); done\n");
    chmod(prog.c_str(), 0755);
    std::string p = put("text/exec", "before\n%EXEC   " + prog + " one  two  \nafter\n");
    int r = 0;
    std::string out = show(p, &r);
    // Only "before" and "after" count, plus one, so r is 3. The blanks around and between the
    // arguments collapse, as "args: one two" shows.
    EXPECT_EQ(r, 3); // program lines are not counted
    EXPECT_EQ(out.rfind("250- before\r\n250- args: one two\r\n250- l0\r\n", 0), 0u);
    // The args line plus l0 through l997 make the 999 lines sent. Everything after them, from l998
    // on, is dropped.
    EXPECT_NE(out.find("250- l997\r\n250- after\r\n"), std::string::npos); // 999 lines in all
    EXPECT_EQ(out.find("l998"), std::string::npos);

    std::string tail = put("tail", "#!/bin/sh\nprintf 'no feed'\n");
    chmod(tail.c_str(), 0755);
    reply_capture cap;
    // Output with no trailing newline still goes out as one line, and a command of blanks only
    // sends nothing.
    exec_cookie(250, tail.c_str());
    exec_cookie(250, "   ");
    EXPECT_EQ(cap.text(), "250- no feed\r\n");
}

} // namespace
