/*
 * Tests how hook programs are started and read: korvex_popen and korvex_tokenize_popen start a
 * program with its arguments, the returned hook_program's getline yields its output line by line,
 * and ftpd_pclose reaps it and turns its end into a status. Other cases cover the environment
 * built by load_environ and the set_environ_* calls, running as the session's user with only the
 * pipe descriptors open, the bounds relay_hook_output puts on output, and end_hook_programs
 * killing a program and its helpers. The fixture writes shell scripts into a temporary directory
 * and resets userid before each test.
 */
#include "process/popen.h"

#include "accounts/userrec.h"
#include "process/globals.h"
#include "process/util.h"

#include "tempdir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <signal.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

class Popen : public ::testing::Test {
protected:
    temp_dir tmp{0755}; // scripts must be reachable for the user they run as
    // Initialised after tmp because members are built in declaration order.
    std::string dir = tmp.path();

    // userid picks the account programs run as; resetting it stops one test's switch to 65534 from
    // reaching the next.
    void SetUp() override { userid = 0; }

    std::string script(const std::string& name, const std::string& body) {
        std::string path = dir + "/" + name;
        std::ofstream(path) << "#!/bin/sh\n" << body;
        chmod(path.c_str(), 0755);
        return path;
    }
    // Puts back a line feed after each line, including a last line that had none.
    static std::string read_all(hook_program& p) {
        std::string s, line;
        while (p.getline(&line)) s += line + "\n";
        return s;
    }
};

TEST_F(Popen, ArgvMergedOutputAndExitCode) {
    std::string p = script("args", "for a in \"$0\" \"$@\"; do echo \"[$a]\"; done\necho oops >&2\nexit 7\n");
    // The count 3 is followed by three arguments; the empty string stays an argument of its own,
    // shown as "[]".
    hook_program f = korvex_popen(p.c_str(), 3, "a b", "", "c");
    ASSERT_TRUE(f.started());
    // "oops" went to standard error but arrives through the same lines, so both streams are
    // merged.
    EXPECT_EQ(read_all(f), "[" + p + "]\n[a b]\n[]\n[c]\noops\n");
    EXPECT_EQ(ftpd_pclose(f), 7);
}

TEST_F(Popen, FailuresToRunAndSignals) {
    hook_program f = korvex_popen((dir + "/missing").c_str(), 0);
    ASSERT_TRUE(f.started());
    EXPECT_EQ(read_all(f), "");
    // A program that cannot be run still counts as started; its failure shows only as status 1
    // from the close.
    EXPECT_EQ(ftpd_pclose(f), 1);

    // A check killed by a signal must never read as success.
    std::string p = script("killed", "echo partial\nkill -9 $$\n");
    f = korvex_popen(p.c_str(), 0);
    ASSERT_TRUE(f.started());
    EXPECT_EQ(read_all(f), "partial\n");
    // Death by signal n is reported as 128 + n, here 137 for SIGKILL.
    EXPECT_EQ(ftpd_pclose(f), 128 + 9);

    hook_program none;
    EXPECT_EQ(ftpd_pclose(none), -1);
    // Closing a handle that was never started, or a second time, gives -1.
    EXPECT_EQ(ftpd_pclose(f), -1); // closed already
}

TEST_F(Popen, TokenizedCommandLine) {
    std::string p = script("count", "echo $#; echo \"$1|$2|$3\"\n");
    hook_program f = korvex_tokenize_popen((" \t" + p + "  x\ty ").c_str(), 2, "  z  w", "");
    ASSERT_TRUE(f.started());
    // The command line is split on spaces and tabs, as is the extra "  z  w"; the empty extra adds
    // no word, so there are 4 arguments, x y z w.
    EXPECT_EQ(read_all(f), "4\nx|y|z\n");
    EXPECT_EQ(ftpd_pclose(f), 0);

    std::string line = p;
    for (int i = 1; i < 120; ++i) line += " w" + std::to_string(i);
    f = korvex_tokenize_popen(line.c_str(), 0);
    ASSERT_TRUE(f.started());
    // 120 words are given (the program and w1 to w119), but only 99 are kept.
    EXPECT_EQ(read_all(f), "98\nw1|w2|w3\n"); // 99 words: the program and 98 arguments
    EXPECT_EQ(ftpd_pclose(f), 0);

    // A command line of only blanks starts nothing.
    EXPECT_FALSE(korvex_tokenize_popen(" \t ", 0).started());
}

TEST_F(Popen, EnvironmentOfTheUser) {
    kv_strncpy(uf.name, "bob", sizeof uf.name);
    kv_strncpy(uf.flags, "13", sizeof uf.flags);
    kv_strncpy(uf.tagline, "hello there", sizeof uf.tagline);
    kv_strncpy(uf.groups[0], "users", sizeof uf.groups[0]);
    kv_strncpy(uf.private_groups[0], "priv", sizeof uf.private_groups[0]);
    uf.sections[0].ratio = 3;
    kv_strncpy(authuser, "ident", sizeof authuser);
    kv_strncpy(remoteip, "127.0.0.1", sizeof remoteip);
    kv_strncpy(home, "/site/bob", sizeof home);
    kv_strncpy(envsection, "SECTION=MP3", sizeof envsection);
    load_environ();
    set_environ_speed(123.6);
    std::string p = script("env", "echo \"$USER|$FLAGS|$TAGLINE|$GROUP|$PGROUP|$RATIO|$HOST|$HOME|$SECTION|$SPEED\"\n");
    hook_program f = korvex_popen(p.c_str(), 0);
    ASSERT_TRUE(f.started());
    // SPEED 123.6 shows as 124, and HOST is authuser@remoteip.
    EXPECT_EQ(read_all(f), "bob|13|hello there|users|priv|3|ident@127.0.0.1|/site/bob|MP3|124\n");
    ftpd_pclose(f);

    // A later change of the section reaches the next program.
    kv_strncpy(envsection, "SECTION=DEFAULT", sizeof envsection);
    std::string name(60, 'n');
    set_environ_user(name.c_str());
    p = script("env2", "echo \"USER=$USER\"; echo \"$SECTION\"\n");
    f = korvex_popen(p.c_str(), 0);
    ASSERT_TRUE(f.started());
    // "USER=" (5) plus 54 n's is 59 characters, so a 60-character name loses 6.
    EXPECT_EQ(read_all(f), "USER=" + std::string(54, 'n') + "\nDEFAULT\n"); // the entry keeps 59 characters
    ftpd_pclose(f);
}

TEST_F(Popen, ChildRunsAsTheUserWithOnlyItsOwnDescriptors) {
    int stray = open("/dev/null", O_RDONLY); // not close-on-exec on purpose
    ASSERT_GE(stray, 3);
    std::string p = script("who",
        "grep '^Uid:' /proc/self/status | tr -s '\\t' ' '\n"
        "case $(readlink /proc/$$/fd/0) in pipe:*) echo stdin-pipe;; esac\n"
        "read line || echo stdin-eof\n"
        "[ -e /proc/$$/fd/" + std::to_string(stray) + " ] && echo leaked\n"
        "exit 0\n");
    // Only root can switch users, so the uid check runs only then.
    bool root = geteuid() == 0;
    if (root) userid = 65534;
    hook_program f = korvex_popen(p.c_str(), 0);
    ASSERT_TRUE(f.started());
    std::string out = read_all(f);
    EXPECT_EQ(ftpd_pclose(f), 0);
    close(stray);
    if (root) {
        EXPECT_NE(out.find("Uid: 65534 65534 65534 65534"), std::string::npos) << out;
    }
    // Standard input is an empty pipe: no device is needed inside a chroot.
    EXPECT_NE(out.find("stdin-pipe\nstdin-eof\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("leaked"), std::string::npos) << out;
}

TEST_F(Popen, LinesKeepNulsAndLongLinesComeInPieces) {
    std::string p = script("lines", "printf 'a\\0b\\r\\nlast'; head -c 9000 /dev/zero | tr '\\0' x; echo\n");
    hook_program f = korvex_popen(p.c_str(), 0);
    ASSERT_TRUE(f.started());
    std::string line;
    ASSERT_TRUE(f.getline(&line));
    EXPECT_EQ(line, std::string("a\0b", 3)); // the carriage return before the line feed goes
    ASSERT_TRUE(f.getline(&line));
    // "last" has no line feed and joins the x's; the line is cut at KV_HOOK_LINE_MAX characters,
    // of which 4 are "last".
    EXPECT_EQ(line, "last" + std::string(KV_HOOK_LINE_MAX - 4, 'x'));
    ASSERT_TRUE(f.getline(&line));
    // The rest of the 9004 characters (4 + 9000) arrives as the next line.
    EXPECT_EQ(line, std::string(9004 - KV_HOOK_LINE_MAX, 'x'));
    EXPECT_FALSE(f.getline(&line));
    EXPECT_EQ(ftpd_pclose(f), 0);
}

TEST_F(Popen, RelayedOutputIsBoundedCleanedAndTheStatusStillCounts) {
    // Past both bounds: lines first, then bytes of long lines.
    for (auto [lines, width] : {std::pair{20000, 10}, std::pair{5000, 400}}) {
        std::string p = script("flood" + std::to_string(width),
                               "i=0; while [ $i -lt " + std::to_string(lines) + " ]; do printf '%0" +
                                   std::to_string(width) + "d\\033\\n' $i; i=$((i+1)); done; exit 3\n");
        hook_program f = korvex_popen(p.c_str(), 0);
        ASSERT_TRUE(f.started());
        std::vector<std::string> got;
        relay_hook_output(f, [&](std::string_view l) { got.emplace_back(l); });
        // Status 3 shows that relaying kept reading the program to its end after the limit was
        // reached.
        EXPECT_EQ(ftpd_pclose(f), 3); // read to its end: never cut by a broken pipe
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back(), kHookTruncated);
        size_t bytes = 0;
        for (size_t i = 0; i + 1 < got.size(); ++i) bytes += got[i].size();
        EXPECT_LE(got.size() - 1, static_cast<size_t>(KV_HOOK_MAX_LINES));
        EXPECT_LE(bytes, static_cast<size_t>(KV_HOOK_MAX_BYTES));
        // Either the line cap was reached, or the next line (width digits plus the replaced ESC)
        // would have passed the byte cap.
        EXPECT_TRUE(got.size() - 1 == KV_HOOK_MAX_LINES || bytes + width + 1 > KV_HOOK_MAX_BYTES) << got.size();
        EXPECT_EQ(got[1], std::string(static_cast<size_t>(width - 1), '0') + "1?");
    }
}

TEST_F(Popen, OnlyTheScriptEnvironment) {
    setenv("KV_LAUNCHER_SECRET", "x", 1);
    kv_strncpy(envsection, "SECTION=MP3", sizeof envsection);
    set_environ_user("bob");
    std::string p = script("environ", "tr '\\0' '\\n' < /proc/$$/environ | sort\n");
    hook_program f = korvex_popen(p.c_str(), 0);
    ASSERT_TRUE(f.started());
    std::string out = read_all(f);
    ftpd_pclose(f);
    unsetenv("KV_LAUNCHER_SECRET");
    EXPECT_NE(out.find("SECTION=MP3\n"), std::string::npos) << out;
    EXPECT_NE(out.find("USER=bob\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("KV_LAUNCHER_SECRET"), std::string::npos) << out;
    // Neither the launcher's own variables nor even PATH are passed on; only the script
    // environment is.
    EXPECT_EQ(out.find("PATH="), std::string::npos) << out;
}

TEST_F(Popen, SessionEndEndsTheProgramAndWhatItStarted) {
    // The program starts a helper in its group and ignores SIGTERM itself:
    // SIGKILL after the grace takes both.
    std::string p = script("stubborn", "trap '' TERM; sleep 100 & echo $!; while :; do sleep 1; done\n");
    hook_program f = korvex_popen(p.c_str(), 0);
    ASSERT_TRUE(f.started());
    std::string line;
    ASSERT_TRUE(f.getline(&line));
    pid_t helper = static_cast<pid_t>(std::stol(line));
    auto t0 = std::chrono::steady_clock::now();
    end_hook_programs();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    // The call waits through the grace period before killing, so it takes about
    // KV_HOOK_END_GRACE_MS.
    EXPECT_GE(ms, KV_HOOK_END_GRACE_MS - 100);
    EXPECT_LT(ms, KV_HOOK_END_GRACE_MS + 1000);
    // Ended means gone or a zombie waiting for whoever inherited it.
    auto running = [](pid_t pid) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The state letter follows the last ')' and a space; rfind is used because the command
        // name inside the parentheses may itself contain ')'.
        size_t paren = text.rfind(')');
        return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z';
    };
    // Polls for up to 100 × 10 ms, one second, for the kill to take effect.
    for (int i = 0; i < 100 && running(helper); ++i) usleep(10000);
    EXPECT_FALSE(running(helper)) << "the helper outlived the session";
    int status = ftpd_pclose(f);
    EXPECT_TRUE(status == 128 + SIGKILL || status == -1) << status; // -1: reaped already
}

} // namespace
