/*
 * Tests signal handling in child processes forked by gtest death tests, and the handling of
 * commands that arrive on the control connection while a transfer runs. Each death test runs its
 * body in a child, optionally given a logged-in user's identity by become_user, then checks the
 * exit status and the error.log written into a temporary site. The OobTest fixture points
 * descriptors 0 and 1 at one end of a UNIX socket pair, so the code under test talks to the
 * control connection through them while the test drives the other end. TearDown restores both
 * descriptors and clears the loaded strings and transfer flags, so later tests start from the same
 * state.
 */
#include "wire/ctrlio.h"
#include "process/globals.h"
#include "wire/reply.h"
#include "process/hooks.h"
#include "process/signals.h"

#include "kvtest.h"
#include "transfer/oob.h"
#include "wire/strings.h"

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

namespace {

// A null new set turns sigprocmask into a pure query of the current mask, so the caller can see
// what delay_signaling left blocked without changing it.
bool blocked(int sig) {
    sigset_t cur;
    sigprocmask(SIG_BLOCK, nullptr, &cur);
    return sigismember(&cur, sig);
}

// In a child: a logged-in user's session (uid 500 running as nobody).
void become_user() {
    // A failed seteuid exits with 9, a status no case expects, so a setup failure shows up as a
    // wrong exit status rather than as a result of the code under test.
    install_signal_handlers();
    userid = 500;
    if (seteuid(65534) != 0) _exit(9);
}

// Each call's checks are folded into ok, so the child exits 0 only if all four calls return 0 and
// leave the mask as expected. SIGSEGV must stay unblocked while SIGTERM is held. The repeated
// calls change nothing, and only the log lines read after the exit tell them apart.
TEST(SignalsDeathTest, SecondDelayOrEnableOnlyLogs) {
    temp_site site;
    EXPECT_EXIT(
        {
            become_user();
            int ok = 1;
            ok &= delay_signaling(__FILE__, __LINE__, "t") == 0 && delaying && blocked(SIGTERM) && !blocked(SIGSEGV);
            ok &= delay_signaling(__FILE__, __LINE__, "t") == 0 && delaying && blocked(SIGTERM);
            ok &= enable_signaling(__FILE__, __LINE__, "t", 65534) == 0 && !delaying && !blocked(SIGTERM);
            ok &= enable_signaling(__FILE__, __LINE__, "t", 65534) == 0 && !delaying && !blocked(SIGTERM);
            _exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // The parent reads the log only after the child has ended, from the site directory the child
    // wrote into.
    std::string log = site.log("error.log");
    EXPECT_NE(log.find("called delay_signaling again without calling enable_signaling"), std::string::npos);
    EXPECT_NE(log.find("called enable_signaling again without calling delay_signaling"), std::string::npos);
}

// SIGTERM raised inside the section must not set end_requested yet, though end_due already reports
// it, and the marker file shows that the section's body went on running. The child exits 7 only if
// the signal turned into a request at the section's end, and the empty log shows it was not
// treated as a crash.
TEST(SignalsDeathTest, SignalInsideARootSectionWaitsForItsEnd) {
    temp_site site;
    std::string marker = site.dir + "/marker";
    EXPECT_EXIT(
        {
            become_user();
            bool seen_waiting = false;
            {
                root_section root;
                raise(SIGTERM);
                // Held back, but a wait here already sees it coming.
                seen_waiting = !end_requested && end_due();
                close(open(marker.c_str(), O_CREAT | O_WRONLY, 0600)); // still running as root
            }
            // Delivered at the section's end, where it only asks.
            _exit(seen_waiting && end_requested == SIGTERM ? 7 : 1);
        },
        ::testing::ExitedWithCode(7), "");
    EXPECT_EQ(access(marker.c_str(), F_OK), 0);
    EXPECT_EQ(site.log("error.log"), "");
}

TEST(SignalsDeathTest, ExitStatusAndLogLinePerSignal) {
    // Before and after login a signal only asks; the session ends where it
    // looks (here at once, through the session end), with the status and
    // the line the signal calls for. Only a crash stops the process in the
    // handler.
    struct Case {
        int sig;
        bool user;
        int status;
        const char *log;
        // Nonzero only for the case that raises SIGPIPE with a transfer flagged.
        int transfer = 0;
    } cases[] = {
        {SIGTERM, false, 255, "WARNING : korvex was terminated from outside by other process"},
        {SIGSEGV, false, 33, "ERROR : korvex crashed while initializing"},
        {SIGBUS, true, 33, "WARNING : korvex received signal 7"},
        {SIGUSR1, true, 255, "WARNING : korvex received signal 10"},
        {SIGTERM, true, 255, "WARNING : korvex was terminated from outside by other process"},
        {SIGPIPE, true, 255, ""},    // lost connection
        {SIGPIPE, true, 7, "", 1},   // during a transfer the failed write tells
    };
    for (const Case &c : cases) {
        // A fresh site for each case keeps one case's log out of the next.
        temp_site site;
        EXPECT_EXIT(
            {
                if (c.user) {
                    become_user();
                } else {
                    // Before login only the handlers are installed and the identity stays
                    // unchanged.
                    install_signal_handlers();
                }
                xfer.transflag = c.transfer;
                raise(c.sig);
                if (end_requested) end_session(0);
                _exit(7);
            },
            ::testing::ExitedWithCode(c.status), "")
            << c.sig;
        std::string log = site.log("error.log");
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
        bool skipped = log.find("skipping logout procedures") != std::string::npos;
        EXPECT_EQ(skipped, c.status == 33) << log;
        // find("") matches any log, so for cases with no expected line this check demands that the
        // log be wholly empty.
        if (!*c.log) {
            EXPECT_EQ(log, "");
        }
    }
}

// Commands during a transfer, over a real socket pair standing in for the
// control connection.
class OobTest : public ::testing::Test {
protected:
    temp_site site;
    int saved0 = -1, saved1 = -1, peer = -1;
    void SetUp() override {
        // check_for_cmd builds its replies from these numbered strings, so they have to be loaded
        // before any case runs.
        std::string strings = string_record(9, 1, "%s command successful.") +
                              string_record(565, 1, "Transfer aborted.") +
                              string_record(566, 1, "ABOR command successful.") +
                              string_record(567, 1, "Status: %lld of %lld bytes.") +
                              string_record(568, 1, "Status: %lld bytes.");
        ASSERT_EQ(read_stringfile(site.write("s.bin", strings).c_str()), 0);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        saved0 = dup(0);
        saved1 = dup(1);
        // Both descriptors share one socket end, and closing sv[0] afterwards is safe because the
        // duplicates keep it open.
        dup2(sv[0], 0);
        dup2(sv[0], 1);
        close(sv[0]);
        peer = sv[1];
    }
    void TearDown() override {
        // Cancels any alarm left pending, so it cannot fire during a later test.
        alarm(0);
        dup2(saved0, 0);
        dup2(saved1, 1);
        close(saved0);
        close(saved1);
        close(peer);
        clear_strings();
        xfer.transflag = 0;
        xfer.aborted = 0;
    }
    // Collects everything sent to the peer until 200 ms pass with nothing to read or the socket
    // closes, so an empty result means no reply was sent.
    std::string answer() {
        std::string out;
        char buf[512];
        struct pollfd p {peer, POLLIN, 0};
        while (poll(&p, 1, 200) > 0) {
            ssize_t n = read(peer, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
};

// With byte_count 400 and file_size 1000, STAT answers "400 of 1000 bytes", while a size of -1
// selects the form without a total. ABOR ends the transfer (result 1) even with leading non-ASCII
// bytes before it, but "ABOR\n" without CR is refused. An empty case writes nothing and expects no
// reply.
TEST_F(OobTest, AnswersAborStatNoopDuringATransfer) {
    struct Case {
        std::string line;
        int64_t size;
        int result;
        std::string reply;
    } cases[] = {
        {"STAT\r\n", 1000, 0, "213 Status: 400 of 1000 bytes.\r\n"},
        {"stat\r\n", -1, 0, "213 Status: 400 bytes.\r\n"},
        {"NOOP\r\n", 1000, 0, "200 NOOP command successful.\r\n"},
        {"abor\r\n", 1000, 1, "426 Transfer aborted.\r\n226 ABOR command successful.\r\n"},
        {"\xff\xf4\xff\xf2" "ABOR\r\n", 1000, 1, "426 Transfer aborted.\r\n226 ABOR command successful.\r\n"},
        {"ABOR\n", 1000, 0, "500 Unsupported command during transfer.\r\n"},
        {"RETR x\r\n", 1000, 0, "500 Unsupported command during transfer.\r\n"},
        {"", 1000, 0, ""},
    };
    xfer.transflag = 1;
    xfer.byte_count = 400;
    for (const Case &c : cases) {
        xfer.file_size = c.size;
        if (!c.line.empty()) {
            ASSERT_EQ(write(peer, c.line.data(), c.line.size()), static_cast<ssize_t>(c.line.size()));
        }
        // Gives the written line time to arrive before check_for_cmd looks for it.
        usleep(20000);
        EXPECT_EQ(check_for_cmd(), c.result) << c.line;
        EXPECT_EQ(answer(), c.reply) << c.line;
        // Nothing may stay buffered: each line is used up whether it was answered or refused.
        EXPECT_EQ(ctrl_pending(), 0);
    }
}

TEST_F(OobTest, OutsideATransferTheLineIsLeftForTheCommandReader) {
    xfer.transflag = 0;
    ASSERT_EQ(write(peer, "STAT\r\n", 6), 6);
    usleep(20000);
    EXPECT_EQ(check_for_cmd(), 0);
    EXPECT_EQ(answer(), "");
    char line[64];
    // ctrl_getline returns all 6 bytes, CR LF included, showing that check_for_cmd neither
    // consumed nor answered the line.
    EXPECT_EQ(ctrl_getline(line, sizeof line - 1), 6);
    EXPECT_STREQ(line, "STAT\r\n");
}

} // namespace
