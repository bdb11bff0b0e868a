/*
 * Tests the configuration reader: each case writes a file into a fresh temporary datapath, loads
 * it with readacl, then checks the entries through the lookup functions and the messages that end
 * up in logs/error.log. The fixture sets the globals the reader depends on (datapath for where
 * errors are logged, remoteip for ifip blocks) and calls cleanup_acl before and after each test,
 * so entries and unknown keys never carry over between tests. Helpers write files, read the whole
 * error log and fetch one argument of a key's first entry.
 */
#include "process/config.h"
#include "process/globals.h"
#include "process/util.h"
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

class ConfigTest : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override {
        // mkdtemp fills in the XXXXXX in place, so the template has to be a writable array rather
        // than a string literal.
        char tmpl[] = "/tmp/kvconfXXXXXX";
        dir = mkdtemp(tmpl);
        std::string logs = dir + "/logs";
        // The reader logs to datapath/logs/error.log, which errlog reads; without this directory
        // the error-message checks would find nothing.
        mkdir(logs.c_str(), 0755);
        kv_strncpy(datapath, dir.c_str(), sizeof datapath);
        // ifip blocks are read by the client's address, which an earlier
        // test of the same process may have set to anything.
        kv_strncpy(remoteip, "127.0.0.1", sizeof remoteip);
        // Drops any entries a previous test of the same process left loaded.
        cleanup_acl();
    }
    void TearDown() override {
        cleanup_acl();
        std::string cmd = "rm -rf " + dir;
        (void)!system(cmd.c_str());
    }
    // The temporary ofstream is destroyed at the end of the statement, so the file is flushed and
    // closed before readacl opens the returned path.
    std::string write(const std::string& name, const std::string& text) {
        std::string p = dir + "/" + name;
        std::ofstream(p) << text;
        return p;
    }
    // Gives an empty string when nothing has been logged yet, because the file then does not
    // exist.
    std::string errlog() {
        std::ifstream f(dir + "/logs/error.log");
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    // With a null cursor, getaclentry returns the first entry for the key; "<null>" covers both a
    // missing key and a missing argument, so tests can compare plain strings.
    static std::string arg(const char *key, int i) {
        acl_entry *cur = nullptr;
        acl_entry *e = getaclentry(key, &cur);
        return (e && e->arg[i]) ? e->arg[i] : "<null>";
    }
};

} // namespace

TEST_F(ConfigTest, LineSyntax) {
    ASSERT_TRUE(readacl(write("c", "# comment line\n"
                                   "key1 one # trailing\n"
                                   "key2 a\\#b c#d\n"
                                   "KEY3 two[:space:]words x[:hash:]y\n"
                                   "\n   \t\n"
                                   "crlf value\r\n"
                                   "disable_logintime_update true\n"
                                   "last nolf").c_str()));
    EXPECT_EQ(arg("key1", 0), "one");
    EXPECT_EQ(arg("key1", 1), "<null>");
    EXPECT_EQ(arg("key2", 0), "a\\#b");
    EXPECT_EQ(arg("key2", 1), "c#d");
    EXPECT_EQ(arg("key3", 0), "two words");
    EXPECT_EQ(arg("key3", 1), "x#y");
    EXPECT_EQ(arg("crlf", 0), "value\r");
    EXPECT_EQ(arg("disable_logintime_update", 0), "true");
    // Keys are compared on their first 20 characters only: "disable_logintime_up" is exactly 20
    // characters, so the trailing XX is ignored.
    EXPECT_EQ(arg("disable_logintime_upXX", 0), "true"); // 20 significant characters
    EXPECT_EQ(arg("last", 0), "nolf");
}

TEST_F(ConfigTest, NulByteEndsOnlyItsOwnLine) {
    const char text[] = "before K\0V tail\n"
                        "\0hidden line\n"
                        "after 1\n"
                        "last x\0y";
    // sizeof text - 1 keeps the embedded NULs and drops only the final terminator;
    // std::string(text) would stop at the first NUL.
    ASSERT_TRUE(readacl(write("c", std::string(text, sizeof text - 1)).c_str()));
    EXPECT_EQ(arg("before", 0), "K");
    EXPECT_EQ(arg("before", 1), "<null>");
    // The second line begins with a NUL, so the whole line is lost and "hidden" is never a key.
    EXPECT_EQ(arg("hidden", 0), "<null>");
    EXPECT_EQ(arg("after", 0), "1");
    EXPECT_EQ(arg("last", 0), "x");
    std::string log = errlog();
    EXPECT_NE(log.find("NUL byte in config file " + dir + "/c line 1: the rest of that line is ignored"),
              std::string::npos);
    EXPECT_NE(log.find("line 2:"), std::string::npos);
    EXPECT_NE(log.find("line 4:"), std::string::npos);
}

TEST_F(ConfigTest, TooManyArgumentsKeepsFifty) {
    std::string line = "many";
    for (int i = 0; i < 55; ++i) line += " a" + std::to_string(i);
    ASSERT_TRUE(readacl(write("c", line + "\n").c_str()));
    // Index 49 holding a49 means arguments 0 through 49 are kept, fifty of the fifty-five; the log
    // line quotes only the first few words.
    EXPECT_EQ(arg("many", 49), "a49");
    EXPECT_NE(errlog().find("Too many args (>49) in config file: many a0 a1 a2 a3 ..."), std::string::npos);
}

TEST_F(ConfigTest, IfipBlocksAndIncludes) {
    kv_strncpy(remoteip, "10.1.2.3", sizeof remoteip);
    std::string inc = write("inc", "fromincl yes\nifip 9.*\nhidden x\n");
    ASSERT_TRUE(readacl(write("c", "ifip 192.* 10.*\n in_if 1\nelseip\n in_else 1\nendifip\n"
                                   "ifip 192.*\n a 1\n ifip 10.*\n b 1\n endifip\n c 1\n"
                                   "include " + inc + "\n"
                                   "after_inc 1\n"
                                   "include /nonexistent/file\n"
                                   "ifip 1.*\n include " + inc + "\nendifip\n"
                                   "tail 1\n").c_str()));
    EXPECT_EQ(arg("in_if", 0), "1");
    EXPECT_EQ(arg("in_else", 0), "<null>");
    EXPECT_EQ(arg("a", 0), "<null>");
    EXPECT_EQ(arg("b", 0), "<null>");
    EXPECT_EQ(arg("c", 0), "1"); // the inner endifip ended the outer block
    EXPECT_EQ(arg("hidden", 0), "<null>");
    // inc leaves its own ifip 9.* block open, yet after_inc is still read, so an open block does
    // not carry past the end of an included file.
    EXPECT_EQ(arg("after_inc", 0), "1");
    EXPECT_EQ(arg("tail", 0), "1");
    int n = 0;
    acl_entry *cur = nullptr;
    while (getaclentry("fromincl", &cur)) ++n;
    EXPECT_EQ(n, 2); // include is acted on even inside a skipped block
    // A missing included file is logged but does not stop the parse, since tail is still read.
    EXPECT_NE(errlog().find("Error including file /nonexistent/file in config file"), std::string::npos);
}

TEST_F(ConfigTest, SelfIncludeStopsAtDepthLimit) {
    std::string p = dir + "/self";
    write("self", "include " + p + "\nx 1\n");
    // Reading still succeeds: the recursion is cut off and logged instead of failing the whole
    // file.
    ASSERT_TRUE(readacl(p.c_str()));
    EXPECT_NE(errlog().find("Too many nested includes"), std::string::npos);
}

TEST_F(ConfigTest, EmptyAndMissingFilesFail) {
    EXPECT_FALSE(readacl(write("empty", "").c_str()));
    EXPECT_FALSE(readacl((dir + "/missing").c_str()));
    EXPECT_NE(errlog().find("cannot open config file: No such file or directory"), std::string::npos);
}

TEST_F(ConfigTest, StatSectionsLastMatchWins) {
    ASSERT_TRUE(readacl(write("c", "stat_section ZERO /nothing/* no\n"
                                   "stat_section ONE /site/* yes\n"
                                   "stat_section TWO /site/mp3/*[:and:]/x/* yes\n"
                                   "stat_section THREE /site/mp3/* no\n").c_str()));
    char name[64];
    // /site/mp3/a matches ONE, TWO (through the [:and:] alternative) and THREE; THREE is the last
    // match, hence index 3, and its "no" gives credit section 0.
    EXPECT_EQ(get_section("/site/mp3/a"), 3);
    EXPECT_EQ(get_sect_name("/site/mp3/a", name, sizeof name), 3);
    EXPECT_STREQ(name, "THREE");
    EXPECT_EQ(get_credit_section("/site/mp3/a"), 0); // last match had no "yes"
    // /site/other matches only ONE, which carries "yes".
    EXPECT_EQ(get_credit_section("/site/other"), 1);
    EXPECT_EQ(get_section("/elsewhere"), 0);
    EXPECT_EQ(get_sect_name("/elsewhere", name, sizeof name), 0);
    EXPECT_STREQ(name, "DEFAULT");
    // ZERO counts although it never matches here.
    EXPECT_EQ(count_stat_sections(), 4);
}

TEST_F(ConfigTest, LookupsAndNoretrieve) {
    ASSERT_TRUE(readacl(write("c", "num 42\nnum 7\nnoretrieve passwd group\nnoretrieve\nnoretrieve .message\n").c_str()));
    // Of the two num lines, the numeric lookup gives the first one's value.
    EXPECT_EQ(get_from_acl_numeric("num", 1), 42);
    EXPECT_EQ(get_from_acl_numeric("absent", 5), 5);
    char *v = get_from_acl("absent", nullptr);
    EXPECT_EQ(v, nullptr);
    v = get_from_acl("absent", "def");
    EXPECT_STREQ(v, "def");
    // The default string is returned as a copy that the caller owns and frees.
    free(v);
    EXPECT_EQ(check_noretrieve("passwd"), 0);
    // The name match is case-sensitive: only the exact "passwd" gives 0.
    EXPECT_EQ(check_noretrieve("Passwd"), 1);
    EXPECT_EQ(check_noretrieve(".message"), 1); // an empty line ended the scan
}

#include "process/startup.h"

TEST_F(ConfigTest, PortRanges) {
    ASSERT_TRUE(readacl(write("c", "pasv_ports 5000 6000-6010 7005-7000 8000-8000 0 70000 9000-99999 100\n").c_str()));
    acl_entry *cur = nullptr;
    port_range r[MAX_PORT_RANGES];
    parse_port_ranges(getaclentry("pasv_ports", &cur), r, "pasv_ports");
    // 7005-7000 is stored reversed, 8000-8000 collapses to the single port 8000, and 0, 70000 and
    // 9000-99999 are dropped; the {0, 0} entry ends the list after 100.
    const port_range want[] = {{5000, 0}, {6000, 6010}, {7000, 7005}, {8000, 0}, {100, 0}, {0, 0}};
    for (size_t i = 0; i < std::size(want); ++i) {
        EXPECT_EQ(r[i].low, want[i].low) << i;
        EXPECT_EQ(r[i].high, want[i].high) << i;
    }
    std::string log = errlog();
    EXPECT_NE(log.find("Incorrect pasv_ports range 7005-7000: reversing"), std::string::npos);
    EXPECT_NE(log.find("Invalid pasv_ports value 70000: skipped"), std::string::npos);
    EXPECT_NE(log.find("Invalid pasv_ports value 9000-99999: skipped"), std::string::npos);
}

// A mistyped key is only a missing setting to the daemon: it is named with
// the file and line it stands on, in whatever file it was included from.
// Keys are compared as lookups compare them, and the rights of site
// commands are keys of their own.
TEST_F(ConfigTest, UnknownKeysAreNamedWithTheirFileAndLine) {
    std::string inc = write("inc", "DataPath /ftp-data\nrootpth /site\n");
    std::string conf = write("c", "-adduser 1\ncustom-rules *\ninclude " + inc +
                                      "\nifip 10.*\nskipped_key x\nendifip\ndatpath /ftp-data\n");
    ASSERT_TRUE(readacl(conf.c_str()));
    // The inc lines are 1 DataPath and 2 rootpth; only rootpth is unknown, since DataPath differs
    // from the known key only in case.
    const auto &u = acl_unknown_keys();
    ASSERT_EQ(u.size(), 2u);
    EXPECT_EQ(u[0].key, "rootpth");
    EXPECT_EQ(u[0].file, inc);
    EXPECT_EQ(u[0].line, 2);
    EXPECT_EQ(u[1].key, "datpath");
    EXPECT_EQ(u[1].line, 7);
    cleanup_acl();
    // cleanup_acl also empties the unknown-key list.
    EXPECT_TRUE(acl_unknown_keys().empty());
}

// Every key of the example configurations is one the daemon looks up: a
// key added to the code but not to the known ones would be reported to
// operators as a typing error.
TEST_F(ConfigTest, TheExampleConfigurationsHaveNoUnknownKey) {
    for (const char *name : {"/demo/korvex.conf", "/demo/korvex-ftps.conf"}) {
        // Clearing between files keeps the first file's unknown keys from being blamed on the
        // second.
        cleanup_acl();
        ASSERT_TRUE(readacl((std::string(KORVEX_SOURCE_DIR) + name).c_str())) << name;
        for (const auto &u : acl_unknown_keys()) ADD_FAILURE() << name << " line " << u.line << ": " << u.key;
    }
}
