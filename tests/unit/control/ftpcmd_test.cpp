// The FTP command grammar driven over a control connection.
#include "session_fixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

// One line and the reply it must get. code is the final reply code, or REACHED when the line need
// only pass the grammar and reach its command's handler. string, when nonzero, also names the
// expected reply text.
struct line_case {
    const char *line;
    int code;
    int string; // 0: a fixed text
};

// Argument shapes and their errors, logged in.
TEST(FtpGrammar, ArgumentShapes) {
    // Several entries probe numeric overflow. "TYPE L 4294967304" is 2^32 + 8, so cutting it to 32
    // bits would read it as 8, yet it must be refused like "TYPE L 7". "PBSZ 4294967296" would
    // likewise read as 0. "REST 9223372036854775808" is one past the largest signed 64-bit value
    // and gets the same answer as "REST 10x".
    const line_case cases[] = {
        {"TYPE A", 200, 16}, {"TYPE A N", 200, 16}, {"TYPE I", 200, 16}, {"TYPE i", 200, 16},
        {"TYPE L 8", 200, 177}, {"TYPE L8", 200, 177}, {"TYPE A T", 504, 174}, {"TYPE E", 504, 175},
        {"TYPE E N", 504, 175}, {"TYPE L 7", 504, 178}, {"TYPE L 4294967304", 504, 178},
        {"TYPE X", 500, 5}, {"TYPE I ", 500, 5}, {"TYPE", 500, 5}, {"TYPE A X", 500, 5},
        {"STRU F", 200, 179}, {"STRU R", 504, 180}, {"STRU X", 500, 5},
        {"MODE S", 200, 181}, {"MODE B", 502, 182}, {"MODE C", 502, 182}, {"MODE I", 500, 5},
        {"ALLO 10", 202, 183}, {"ALLO 10 R 5", 202, 183}, {"ALLO x", 500, 5}, {"ALLO 10 R", 500, 5},
        {"REST 100", 350, 176}, {"REST 10x", 350, 585}, {"REST 9223372036854775808", 350, 585},
        {"REST", 500, 5}, {"REST ", 500, 5},
        {"PBSZ 0", 200, 220}, {"PBSZ 1", 504, 221}, {"PBSZ 4294967296", 504, 221}, {"PBSZ x", 500, 5},
        {"PROT C", 200, 223}, {"PROT p", 200, 224}, {"PROT S", 504, 225}, {"AUTH KERBEROS", 504, 218},
        {"NOOP", 200, 9}, {"noop", 200, 9}, {"NOOP ", 500, 5}, {"NOOP x", 500, 5},
        {"SYST", 215, 213}, {"ABOR", 225, 9}, {" NOOP", 500, 5}, {"", 500, 5}, {"XYZZY", 500, 5},
        {"ACCT x", 502, 555}, {"MAIL", 502, 555}, {"RETR ", 500, 5}, {"RETR", 500, 5},
        {"STOU x", 504, 0}, {"RNTO b", 503, 184}, {"SIZE", 500, 5}, {"SSCN", 200, 0},
        {"SSCN ON", 200, 0}, {"SSCN x", 504, 0}, {"CWD", REACHED, 0}, {"RETR x", REACHED, 0},
        {"PORT 10,0,0,1,4,1", 200, 9}, {"PORT 10, 0,0,1,4,1", 500, 5}, {"PORT 10,0,0,1,4", 500, 5},
        {"PORT 10,0,0,1,4,99999999999", 500, 5},
        {"EPRT |1|127.0.0.1|2000|", 200, 0}, {"EPRT |1|300.0.0.1|2000|", 500, 0},
        {"EPRT |1|127.0.0.1|0|", 500, 0}, {"EPRT |1|127.0.0.1|65536|", 500, 0},
        {"EPRT |1|127.0.0.1|x|", 500, 0}, {"EPRT |3|x|1|", 522, 0}, {"EPRT |2|::1|2000|", 522, 0},
        {"EPRT |12|127.0.0.1|2000|", 500, 0}, {"EPRT |1|127.0.0.1", 500, 0}, {"EPRT \x01" "1\x01" "a\x01" "1", 500, 0},
        {"EPSV 2", 522, 0}, {"EPSV 3", 522, 0}, {"EPSV foo", 500, 0}, {"EPSV MODE", 200, 0},
        {"EPSV 1", REACHED, 0},
    };
    scratch_site site;
    // Every case runs on this one session in table order, so whatever one line sets stays set for
    // the lines after it.
    driven_session s(site.session(true));
    for (const auto& c : cases) {
        auto r = s.cmd(c.line);
        // For a REACHED case only the arrival at the handler is checked, not the handler's code or
        // text.
        if (c.code == REACHED) {
            EXPECT_TRUE(reached_handler(r)) << c.line;
            continue;
        }
        EXPECT_EQ(reply_code(r), c.code) << c.line;
        if (c.string) {
            // r.back() is the final reply line, printed so a mismatch shows the text that was
            // actually sent.
            EXPECT_TRUE(is_string_reply(r, c.code, c.string)) << c.line << ": " << r.back();
        }
    }
    // Exactly one reply per line: the next reply belongs to the next line.
    EXPECT_TRUE(is_string_reply(s.cmd("NOOP"), 200, 9));
}

TEST(FtpGrammar, FixedTexts) {
    scratch_site site;
    driven_session s(site.session(true));
    EXPECT_EQ(s.cmd("STOU x").back(), "504 STOU is not a supported command");
    // SSCN without an argument reports the current method. After "SSCN on" (in any case) it keeps
    // reporting the client method until "SSCN OFF" turns it back.
    EXPECT_EQ(s.cmd("SSCN").back(), "200 SSCN:SERVER METHOD");
    EXPECT_EQ(s.cmd("SSCN on").back(), "200 SSCN:CLIENT METHOD");
    EXPECT_EQ(s.cmd("SSCN").back(), "200 SSCN:CLIENT METHOD");
    EXPECT_EQ(s.cmd("SSCN OFF").back(), "200 SSCN:SERVER METHOD");
    // The unsupported protocol number is echoed into the text, for EPSV and EPRT alike.
    EXPECT_EQ(s.cmd("EPSV 2").back(), "522 Network protocol 2 not supported, use (1)");
    EXPECT_EQ(s.cmd("EPSV 7").back(), "522 Network protocol 7 not supported, use (1)");
    EXPECT_EQ(s.cmd("EPRT |3|1.2.3.4|5|").back(), "522 Network protocol 3 not supported, use (1)");
    EXPECT_EQ(s.cmd("EPSV EXTENDED").back(), "200 Extended Passive Mode format (EXTENDED)");
    EXPECT_EQ(s.cmd("EPSV normal").back(), "200 Extended Passive Mode format (NORMAL)");
    // A word EPSV does not know and a non-numeric EPRT protocol give the same "Malformed proto"
    // text.
    EXPECT_EQ(s.cmd("EPSV bogus").back(), "500 Command not understood: Malformed proto");
    EXPECT_EQ(s.cmd("EPRT |x|1.2.3.4|5|").back(), "500 Command not understood: Malformed proto");
    EXPECT_EQ(s.cmd("EPRT |1|1.2.3|5|").back(), "500 Command not understood: Malformed address");
    EXPECT_EQ(s.cmd("EPRT |1|1.2.3.4|5|").back(), "200 Extended PORT command successful.");
    auto feat = s.cmd("FEAT");
    const std::vector<std::string> want = {
        "211- Extensions supported:", " AUTH TLS", " AUTH SSL", " EPSV", " EPRT", " PBSZ", " PROT",
        " CPSV", " SSCN", " MDTM", " SIZE", " REST STREAM", " SYST", "211 END"};
    EXPECT_EQ(feat, want);
}

TEST(FtpGrammar, EpsvAllRefusesTheOtherDataCommands) {
    scratch_site site;
    driven_session s(site.session(true));
    EXPECT_EQ(s.cmd("EPSV ALL").back(), "200 EPSV ALL Set Successfully");
    // Even "EPRT x", which is malformed, gets the EPSV ALL refusal rather than a syntax error, so
    // the EPSV ALL test comes before argument parsing.
    for (const char *l : {"PORT 10,0,0,1,4,1", "PASV", "EPRT |1|127.0.0.1|2000|", "EPRT x"})
        EXPECT_EQ(s.cmd(l).back(), "500 EPSV ALL is set, please use EPSV") << l;
    EXPECT_TRUE(reached_handler(s.cmd("EPSV"))); // still reaches the passive opener
}

// Before login: the login-only commands answer 530 string 8 and nothing
// else; the others work.
TEST(FtpGrammar, BeforeLogin) {
    scratch_site site;
    driven_session s(site.session(false));
    // The list includes an unknown verb, lines with a trailing or leading space, and an
    // argumentless RETR. All of them get 530, so the login test comes before the syntax check.
    for (const char *l : {"RETR x", "STOR x", "CWD", "CWD x", "LIST", "PWD", "CDUP", "HELP", "HELP SITE",
                          "SIZE x", "MDTM x", "STAT", "DELE x", "RNFR x", "RNTO x", "MKD x", "PASV",
                          "EPSV", "CPSV", "SSCN", "STOU x", "PORT 1,2,3,4,5,6", "XYZZY", "NOOP ", " NOOP",
                          "RETR", "SITE WHO", "SITE XYZZY"})
        EXPECT_TRUE(is_string_reply(s.cmd(l), 530, 8)) << l;
    // ACCT keeps its own 502 answer even logged out, and TYPE and EPRT work without a login.
    EXPECT_TRUE(is_string_reply(s.cmd("ACCT x"), 502, 555));
    EXPECT_TRUE(is_string_reply(s.cmd("TYPE A"), 200, 16));
    EXPECT_EQ(reply_code(s.cmd("EPRT |1|127.0.0.1|2000|")), 200);
    // IDNT after start-up is logged, not answered.
    s.send("IDNT someone@1.2.3.4\r\n");
    // NOOP getting its own reply as the next one shows that IDNT produced none.
    EXPECT_TRUE(is_string_reply(s.cmd("NOOP"), 200, 9));
    EXPECT_TRUE(is_string_reply(s.cmd("QUIT"), 221, 173));
    EXPECT_TRUE(s.closed());
}

TEST(FtpGrammar, TransferLimits) {
    scratch_site site;
    // The lambda first runs the normal logged-in set-up, then sets both limits to zero, so every
    // transfer is over its limit from the first line on.
    driven_session s([&] {
        site.session(true)();
        uf.max_sim_downloads = 0;
        total_sim_uploads = 0;
    });
    // RETR is refused with the download text, while STOR and APPE share the upload text.
    EXPECT_TRUE(is_string_reply(s.cmd("RETR x"), 553, 172));
    EXPECT_TRUE(is_string_reply(s.cmd("STOR x"), 553, 169));
    EXPECT_TRUE(is_string_reply(s.cmd("APPE x"), 553, 169));
}

TEST(FtpGrammar, SizeAndMdtm) {
    scratch_site site;
    site.write("f", std::string(27, 'x') + "\n\n\n"); // 30 bytes, 3 line feeds
    mkdir(site.path("d").c_str(), 0755);
    struct utimbuf t = {0, 1236262029}; // 2009-03-05 14:07:09 UTC
    utime(site.path("f").c_str(), &t);
    site.write("old", "");
    struct utimbuf epoch = {0, 0};
    utime(site.path("old").c_str(), &epoch);
    driven_session s(site.session(true));
    EXPECT_EQ(s.cmd("SIZE f").back(), "213 30");
    EXPECT_TRUE(is_string_reply(s.cmd("SIZE d"), 550, 165));
    s.cmd("TYPE A");
    // In ASCII type each of the three line feeds counts as two bytes, so 30 + 3 = 33.
    EXPECT_EQ(s.cmd("SIZE f").back(), "213 33");
    EXPECT_TRUE(is_string_reply(s.cmd("SIZE d"), 550, 165));
    EXPECT_EQ(reply_code(s.cmd("SIZE missing")), 550);
    EXPECT_EQ(s.cmd("MDTM f").back(), "213 20090305140709");
    // A leading slash names the same file as the bare name.
    EXPECT_EQ(s.cmd("MDTM /f").back(), "213 20090305140709");
    // A modification time of zero prints as the start of the epoch, in the same YYYYMMDDhhmmss UTC
    // form.
    EXPECT_EQ(s.cmd("MDTM old").back(), "213 19700101000000");
    EXPECT_TRUE(is_string_reply(s.cmd("MDTM d"), 550, 165));
    EXPECT_EQ(reply_code(s.cmd("MDTM missing")), 550);
}

TEST(FtpGrammar, QuitAfterLogin) {
    scratch_site site;
    driven_session s(site.session(true));
    EXPECT_TRUE(is_string_reply(s.cmd("QUIT"), 221, 173));
    EXPECT_TRUE(s.closed());
}
