// The control-line reader and lexer, driven over a control connection.
#include "session_fixture.h"

#include <gtest/gtest.h>

TEST(Lexer, TelnetOptionRequestsAreRefusedAndRemoved) {
    scratch_site site;
    site.write("a\xff" "b", "xyz");
    driven_session s(site.session(true));
    // DO and DONT get WONT; WILL and WONT get DONT; nothing reaches the line.
    s.send("NO\xff\xfd\x01OP\r\n");
    EXPECT_EQ(s.raw(3), "\xff\xfc\x01");
    EXPECT_TRUE(is_string_reply(s.reply(), 200, 9));
    s.send("\xff\xfb\x18NOOP\xff\xfe\x03\xff\xfc\x05\r\n");
    EXPECT_EQ(s.raw(9), "\xff\xfe\x18\xff\xfc\x03\xff\xfe\x05");
    EXPECT_TRUE(is_string_reply(s.reply(), 200, 9));
    // A doubled IAC is one data byte 255; any other command byte is dropped.
    EXPECT_EQ(s.cmd("SIZE a\xff\xff" "b").back(), "213 3");
    EXPECT_EQ(s.cmd("SIZE a\xff\xf1" "b").back().substr(0, 3), "550");
}

TEST(Lexer, OverlongLinesAreAnsweredOnceAndTheirRestDropped) {
    scratch_site site;
    driven_session s(site.session(true));
    // 2046 bytes: the first 1023 are answered, the rest is never a line.
    s.send("NOOP" + std::string(2040, 'x') + "\r\n");
    EXPECT_TRUE(is_string_reply(s.reply(), 500, 5));
    // A cut inside an argument: what follows the cut runs nothing.
    s.send("SIZE " + std::string(1018, 'y') + "zzNOOP\r\n");
    EXPECT_TRUE(is_string_reply(s.reply(), 500, 5));
    s.send("SITE " + std::string(1100, 'W') + "\r\n");
    EXPECT_TRUE(is_string_reply(s.reply(), 500, 5));
    EXPECT_TRUE(is_string_reply(s.cmd("NOOP"), 200, 9));
}

TEST(Lexer, LineEnds) {
    scratch_site site;
    driven_session s(site.session(true));
    s.send("NOOP\n");
    EXPECT_TRUE(is_string_reply(s.reply(), 200, 9));
    // A carriage return inside a line ends it there.
    s.send("NOOP\rjunk\r\n");
    EXPECT_TRUE(is_string_reply(s.reply(), 200, 9));
    s.send(std::string("NOOP\0x\r\n", 8));
    EXPECT_TRUE(is_string_reply(s.reply(), 500, 5));
    EXPECT_TRUE(is_string_reply(s.cmd("NOOP"), 200, 9));
}

// Input that ends inside a telnet sequence ends the session like any other
// end of input: no empty line is run as a command first.
TEST(Lexer, InputEndingInsideATelnetSequenceRunsNothing) {
    scratch_site site;
    for (const char *tail : {"\xff", "\xff\xfb", "NOOP\r\n\xff\xfd"}) {
        driven_session s(site.session(true));
        s.send(tail);
        s.end_input();
        std::string all = s.raw(1 << 16, 1000);
        EXPECT_EQ(all.find("500 "), std::string::npos) << all;
        EXPECT_TRUE(s.closed());
    }
}

TEST(Lexer, IdleTimeOut) {
    scratch_site site({"idle_commands NOOP"});
    driven_session s([&] {
        site.session(true)();
        timeout = 2;
    });
    EXPECT_TRUE(is_string_reply(s.cmd("NOOP"), 200, 9));
    // Timed from the first answer, which comes after the first line was
    // awaited, so a slow start of the session under load does not count.
    auto start = std::chrono::steady_clock::now();
    usleep(1200 * 1000);
    // An idle command does not count as activity: the time-out still comes
    // two seconds after the first line was awaited.
    EXPECT_TRUE(is_string_reply(s.cmd("NOOP"), 200, 9));
    auto r = s.reply(3000);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(is_string_reply(r, 421, 185));
    EXPECT_LT(waited, std::chrono::milliseconds(2900));
    EXPECT_TRUE(s.closed());
}

TEST(Lexer, CustomSiteCommandsAndAliases) {
    scratch_site site({
        "site_cmd TOPS is ALUP",
        "site_cmd V is VERS",
        "site_cmd H is HELP",
        "site_cmd SECRET is WHO",
        "site_cmd BIG is " + std::string(1000, 'A'),
        "site_cmd NEWPW is CHPASS",
        "site_cmd RULES exec /bin/rules",
        "custom-tops *",
        "custom-v *",
        "custom-h *",
        "-help *",
        "custom-big *",
        "custom-newpw *",
        "custom-rules *",
        "-stats *",
    });
    driven_session s(site.session(true));
    // The alias takes the target's form and rights.
    EXPECT_TRUE(reached_handler(s.cmd("SITE tops 5")));
    EXPECT_TRUE(is_string_reply(s.cmd("SITE h who"), 214, 232));
    EXPECT_TRUE(is_string_reply(s.cmd("SITE V"), 200, 22)); // VERS needs -misc
    EXPECT_TRUE(is_string_reply(s.cmd("SITE H"), 214, 230));
    // Without the custom- right the alias is refused by the right test.
    EXPECT_TRUE(is_string_reply(s.cmd("SITE SECRET"), 200, 22));
    // A replacement that would not fit the line is a syntax error.
    EXPECT_TRUE(is_string_reply(s.cmd("SITE BIG " + std::string(100, 'x')), 500, 5));
    // A custom command answers itself; nothing of the grammar follows.
    EXPECT_TRUE(reached_handler(s.cmd("SITE RULES x")));
    EXPECT_TRUE(is_string_reply(s.cmd("NOOP"), 200, 9));
}

TEST(Lexer, PasswordLinesAreHidden) {
    scratch_site site({"site_cmd NEWPW is CHPASS", "site_cmd WHOAMI is WHO", "site_cmd TELL is MSG"});
    driven_session s([&] { site.session(true)(); });
    s.cmd("NOOP");
    // Decided without a session: the helper reads the configuration.
    readacl((site.dir + "/korvex.conf").c_str());
    for (const char *l : {"PASS x", "pass x", "SITE CHPASS u p", "site passwd p", "SITE ADDUSER u p",
                          "SITE GADDUSER g u p", "SITE newpw u p", "SITE  NEWPW u p"})
        EXPECT_TRUE(line_carries_password(l)) << l;
    for (const char *l : {"USER x", "SITE WHO", "SITE WHOAMI", "SITEX CHPASS", "SITE MSG bob PASS x"})
        EXPECT_FALSE(line_carries_password(l)) << l;
    for (const char *l : {"SITE MSG bob hi", "site msg bob hi", "SITE  Msg * hi", "SITE TELL bob hi"})
        EXPECT_TRUE(line_carries_message(l)) << l;
    for (const char *l : {"SITE WHO", "SITE MSGX bob", "MSG bob hi", "SITE CHPASS u p"})
        EXPECT_FALSE(line_carries_message(l)) << l;
    cleanup_acl();
}

TEST(Lexer, SessionTimeLimitIsCheckedBeforeEveryLine) {
    scratch_site site;
    driven_session s([&] {
        site.session(true)();
        uf.time_limit = 2; // minutes
        logintime = time(nullptr) + zonecorr - 121;
    });
    auto r = s.reply();
    EXPECT_TRUE(is_string_reply(r, 421, 186)) << (r.empty() ? "(none)" : r.back());
    EXPECT_TRUE(s.closed());
}
