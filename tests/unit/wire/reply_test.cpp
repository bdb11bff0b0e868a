/*
 * Unit tests for the reply layer: expanding colour codes within the line limit, the checked site
 * formatter, loading the binary strings file, and how numbered replies are built and written.
 * Strings are loaded into a temporary site and looked up by number. stringreply formats only the
 * last line of a record and sends the whole block as one write. Output is seen either through
 * reply_capture or by pointing descriptor 1 at a packet socket. The lock-hold and buffered-write
 * tests check when held bytes may leave, and each test puts back the globals it changes.
 */
#include "wire/reply.h"
#include "process/hooks.h"
#include "process/strfmt.h"

#include "capture.h"
#include "kvtest.h"
#include "wire/strings.h"

#include <csignal>
#include <functional>
#include <sys/socket.h>
#include <vector>
#include <gtest/gtest.h>
#include "wire/colour.h"

namespace {

// The escape byte that starts each sequence colour_expand emits, kept as a std::string so expected
// values can be joined with +.
const std::string ESC = "\x1b";

// Each case is expanded twice. With colours on, codes become escape sequences. With them off,
// codes vanish, but a doubled bang still folds to one and a trailing bang or an unknown letter
// keeps its bang.
TEST(Colour, CodesExpandOrVanish) {
    struct Case {
        const char *text;
        std::string with, without;
    } cases[] = {
        {"a !Cword!0 b", "a " + ESC + "[1;32mword" + ESC + "[0m b", "a word b"},
        {"!1!8!a!h!Z", ESC + "[40m" + ESC + "[47m" + ESC + "[30m" + ESC + "[37m" + ESC + "[1m", ""},
        {"!k!p!K!P", ESC + "[5;30m" + ESC + "[5;35m" + ESC + "[5;1;30m" + ESC + "[5;1;35m", ""},
        {"!r!R!s!S", ESC + "[5;36m" + ESC + "[5;1;36m" + ESC + "[5;37m" + ESC + "[5;1;37m", ""},
        {"100!! sure", "100! sure", "100! sure"},
        {"ends with !", "ends with !", "ends with !"},
        // Letters that are no codes keep their "!" and are read normally.
        {"!I!J!Q!i!j!q!T!Y!t!z!9", "!I!J!Q!i!j!q!T!Y!t!z!9", "!I!J!Q!i!j!q!T!Y!t!z!9"},
        {"!!!C", "!" + ESC + "[1;32m", "!"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(colour_expand(c.text, 1), c.with) << c.text;
        // The flag 0 removes every code but handles "!!" and a trailing "!" exactly as the flag 1
        // does.
        EXPECT_EQ(colour_expand(c.text, 0), c.without) << c.text;
    }
}

// 8190 x's leave one byte of the 8191-byte limit. A 7-byte sequence cannot fit, so it is dropped
// whole rather than cut; a plain character takes the last byte and anything after it is cut off.
TEST(Colour, LineIsCutAndSequencesThatDoNotFitAreDropped) {
    std::string text(8190, 'x');
    EXPECT_EQ(colour_expand((text + "!C").c_str(), 1), text);     // 1+6 bytes do not fit
    EXPECT_EQ(colour_expand((text + "yz").c_str(), 1), text + "y"); // 8191 at most
}

// Calls format_checked with an 8191-byte limit. The array ends with a default fmt_arg so it is
// never empty when no arguments are passed, but the span covers only the real ones. Any refusal
// comes back as "<refused>".
template <class... A> std::string fmt(const char *f, const A &...a) {
    const fmt_arg args[] = {make_fmt_arg(a)..., fmt_arg()};
    std::string out;
    if (!format_checked(out, f, std::span<const fmt_arg>(args, sizeof...(A)), 8191)) return "<refused>";
    return out;
}

TEST(SiteFormat, ConversionsThatFitTheirArguments) {
    char name[16] = "bob";
    EXPECT_EQ(fmt("%s has %d files", name, 3), "bob has 3 files");
    EXPECT_EQ(fmt("%-5s|%5.2s|", "ab", "xyz"), "ab   |   xy|");
    EXPECT_EQ(fmt("%lld/%ld/%d", int64_t{1} << 40, 7L, -2), "1099511627776/7/-2");
    // The int -1 printed unsigned gives 4294967295, the 32-bit value, not a 64-bit one.
    EXPECT_EQ(fmt("%u %x", -1, 255u), "4294967295 ff"); // an int printed unsigned stays 32-bit
    EXPECT_EQ(fmt("%.1f%%", 99.25), "99.2%");
    EXPECT_EQ(fmt("%c%c", 'o', 'k'), "ok");
    EXPECT_EQ(fmt("%s", static_cast<const char *>(nullptr)), "(null)");
    EXPECT_EQ(fmt("%s", std::string("str")), "str");
    EXPECT_EQ(fmt("[%s]", std::string_view("viewed").substr(0, 4)), "[view]");
    EXPECT_EQ(fmt("no conversions", 1, 2), "no conversions"); // extra arguments are harmless
    // Widths and precisions from the arguments, as the HELP rows pass them.
    EXPECT_EQ(fmt("%s%-*s %s;", " ", 6, "ACCT", "help"), " ACCT   help;");
    // A negative width from an argument left-justifies (-4 pads 7 on the right), and a negative
    // precision counts as none, so all of xyz prints.
    EXPECT_EQ(fmt("[%*d|%*d|%.*s|%.*s]", 4, 7, -4, 7, 2, "xyz", -1, "xyz"), "[   7|7   |xy|xyz]");
}

// Each format in the list is tried with the single int 5. Too few arguments, %n, positional
// arguments, widths or precisions over the bound, unknown conversions and a lone trailing percent
// are all refused.
TEST(SiteFormat, HostileOrMismatchedFormatsAreRefused) {
    int n = 0;
    const char *refused[] = {"%s", "%d %d", "%n", "%*d", "%.*s", "%1$s", "%*1$d", "%99999d", "%.99999s", "%k", "50%"};
    for (const char *f : refused) EXPECT_EQ(fmt(f, 5), "<refused>") << f;
    EXPECT_EQ(fmt("%*d", 99999, 1), "<refused>"); // an argument width as bounded as a written one
    EXPECT_EQ(fmt("%*s", "wide", "x"), "<refused>");
    EXPECT_EQ(fmt("%d", "text"), "<refused>");
    EXPECT_EQ(fmt("%f", 3), "<refused>");
    EXPECT_EQ(fmt("%s %s", "one"), "<refused>");
    EXPECT_EQ(fmt("%n", &n), "<refused>");
    // n stays 0, so the refused %n never wrote through the pointer it was given.
    EXPECT_EQ(n, 0);
}

// Fixture for the strings-file tests. TearDown empties the strings table and resets dolreplies to
// 1 and usecolor to 0, so a test that fails midway does not leak its settings into the next.
class StringsTest : public ::testing::Test {
protected:
    temp_site site;
    void TearDown() override {
        clear_strings();
        dolreplies = 1;
        usecolor = 0;
    }
    // Writes the bytes as kvstrings.bin in the temporary site and loads them. read_stringfile
    // returns 0 on success and 1 on failure, as the cases below check.
    int load(const std::string &bytes) { return read_stringfile(site.write("kvstrings.bin", bytes).c_str()); }
};

TEST_F(StringsTest, LoadsRecordsAndToleratesStrayTail) {
    std::string file = string_record(5, 2, "one\n\ntwo\\r\\nmore\n") + string_record(9, 1, "nine") +
                       string_record(5, 1, "second five") + "\x01\x02\x03\x04\x05";
    // The record numbered 5 a second time does not replace the first, and the five stray bytes
    // after the last record do not fail the load.
    ASSERT_EQ(load(file), 0);
    const auto *five = find_string(5);
    ASSERT_NE(five, nullptr);
    EXPECT_EQ(*five, (std::vector<std::string>{"one", "two\r\nmore"})); // empty lines dropped, \r\n made real
    EXPECT_EQ((*find_string(9))[0], "nine");
    EXPECT_EQ(find_string(6), nullptr);
    // A record with more lines than it declares keeps the declared count.
    ASSERT_EQ(load(string_record(7, 1, "a\nb")), 0);
    EXPECT_EQ(find_string(7)->size(), 1u);
}

// Each bad file fails whole: the load returns 1, error.log names the record, and record 8, which
// comes before the bad record in the last case, is still absent afterwards. The cases cover number
// 0 and number 20001, line counts 0 and 51, a fourth argument of 0 or 20481, and text shorter than
// declared.
TEST_F(StringsTest, MalformedFilesFailWholeWithTheirLogLine) {
    struct Case {
        std::string bytes;
        const char *log;
    } cases[] = {
        {string_record(3, 3, "a\nb"), "kvstrings missing text: corrupted record #3"},
        {string_record(0, 1, "x"), "kvstrings record #0 corrupted"},
        {string_record(20001, 1, "x"), "kvstrings record #20001 corrupted"},
        {string_record(4, 51, "x"), "kvstrings record #4 corrupted"},
        {string_record(4, 0, "x"), "kvstrings record #4 corrupted"},
        {string_record(4, 1, "x", 0), "kvstrings record #4 corrupted"},
        {string_record(4, 1, "x", 20481), "kvstrings record #4 corrupted"},
        {string_record(8, 1, "ok") + string_record(4, 1, "x", 100), "kvstrings record #4 corrupted"}, // short text
    };
    for (const Case &c : cases) {
        EXPECT_EQ(load(c.bytes), 1) << c.log;
        EXPECT_NE(site.log("error.log").find(c.log), std::string::npos) << c.log;
        EXPECT_EQ(find_string(8), nullptr); // never partly loaded
    }
    // A file that does not exist also returns 1.
    EXPECT_EQ(read_stringfile((site.dir + "/missing.bin").c_str()), 1);
}

TEST_F(StringsTest, StringReplySendsInnerLinesVerbatimAndFormatsTheLast) {
    ASSERT_EQ(load(string_record(100, 3, "inner %s 100%\n!Cgreen!0 line\n%s has %d credits") +
                   string_record(101, 2, "%file:/text/none.txt\nend %d") +
                   string_record(102, 1, "%s and %s")),
              0);
    {
        reply_capture cap;
        stringreply(200, 100, 0, "bob", 42);
        EXPECT_EQ(cap.text(), "200- inner %s 100%\r\n200- green line\r\n200 bob has 42 credits\r\n");
    }
    {
        reply_capture cap;
        stringreply(200, 100, 1, "bob", 42);
        EXPECT_EQ(cap.text(), "200- inner %s 100%\r\n200- green line\r\n200- bob has 42 credits\r\n");
    }
    {
        // With dolreplies 0 the inner lines are left out and only the final line is sent.
        dolreplies = 0; // PASS with a leading "-"
        reply_capture cap;
        stringreply(200, 100, 0, "bob", 42);
        EXPECT_EQ(cap.text(), "200 bob has 42 credits\r\n");
        dolreplies = 1;
    }
    {
        // With usecolor on, each inner line is wrapped in extra sequences before and after its
        // text; the final formatted line gets no wrapping.
        usecolor = 1;
        reply_capture cap;
        stringreply(200, 100, 0, "bob", 42);
        EXPECT_EQ(cap.text(), "200- " + ESC + "[1;37minner %s 100%" + ESC + "[0m" + ESC + "[0;37m\r\n200- " + ESC +
                                  "[1;37m" + ESC + "[1;32mgreen" + ESC + "[0m line" + ESC + "[0m" + ESC +
                                  "[0;37m\r\n200 bob has 42 credits\r\n");
        usecolor = 0;
    }
    {
        // A "%file:" line naming a missing file becomes an "Invalid file" line. An unknown number
        // is named in the reply, sent as a continuation or as a final line according to the flag.
        reply_capture cap;
        stringreply(550, 101, 0, 7);
        stringreply(550, 999, 1);
        stringreply(550, 999, 0);
        EXPECT_EQ(cap.text(), "550- Invalid file /text/none.txt\r\n550 end 7\r\n"
                              "550- No such string (number 999) found!\r\n550 No such string (number 999) found!\r\n");
    }
    {
        // The site's format wants two strings; the code passes a number.
        reply_capture cap;
        // When the format does not fit the arguments, the raw text is still sent and the mismatch
        // is logged, so the client gets a reply.
        stringreply(200, 102, 0, 5);
        EXPECT_EQ(cap.text(), "200 %s and %s\r\n");
        EXPECT_NE(site.log("error.log").find("kvstrings string #102: format does not fit"), std::string::npos);
    }
}

// The writes that reach descriptor 1 while `send` runs, one string each: a
// packet socket keeps the boundary of every write.
static std::vector<std::string> writes_of(const std::function<void()>& send) {
    int pair[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
    // Descriptor 1 is saved with dup and restored only after reply_flush, so everything buffered
    // by send reaches the socket pair first.
    int saved = dup(1);
    dup2(pair[0], 1);
    send();
    reply_flush();
    dup2(saved, 1);
    close(saved);
    close(pair[0]);
    std::vector<std::string> out;
    char buf[16384];
    // The non-blocking recv stops at the first empty read, so all queued writes are collected
    // without waiting.
    for (ssize_t n; (n = recv(pair[1], buf, sizeof buf, MSG_DONTWAIT)) > 0;) out.emplace_back(buf, static_cast<size_t>(n));
    close(pair[1]);
    return out;
}

TEST_F(StringsTest, OneReplyLeavesInOneWrite) {
    ASSERT_EQ(load(string_record(100, 3, "first\nsecond\nlast %d")), 0);
    // A client waits for the last line; lines written one by one each wait
    // for its acknowledgement of the one before.
    EXPECT_EQ(writes_of([] { stringreply(200, 100, 0, 7); }),
              (std::vector<std::string>{"200- first\r\n200- second\r\n200 last 7\r\n"}));
    // Continued: the block leaves with its last line; the closing reply is
    // a write of its own.
    EXPECT_EQ(writes_of([] {
                  stringreply(226, 100, 1, 7);
                  reply(226, "done");
              }),
              (std::vector<std::string>{"226- first\r\n226- second\r\n226- last 7\r\n", "226 done\r\n"}));
}

// With nocolorformat 1 the text keeps its "!!" and "!C" as written. Back at 0 with colours off,
// "!!" folds to "!" and "!C" vanishes. nack uses string 555, which this file lacks, so its
// missing-string line carries code 502.
TEST_F(StringsTest, NocolorformatKeepsBangsAndMissingStringsAreNamed) {
    ASSERT_EQ(load(string_record(9, 1, "%s command successful.")), 0);
    reply_capture cap;
    nocolorformat = 1;
    reply(257, "\"/a!!b!C\" is current directory.");
    nocolorformat = 0;
    reply(257, "\"/a!!b!C\"");
    nack("XYZ");
    EXPECT_EQ(cap.text(), "257 \"/a!!b!C\" is current directory.\r\n257 \"/a!b\"\r\n"
                          "502 No such string (number 555) found!\r\n");
}

// Two holds are raised. Five 3000-byte replies and a reply_flush still send nothing. After one
// release lock_holds reads 1, and only the final release sends everything, in order.
TEST(LockHold, NothingLeavesWhileALockIsHeldAndTheLastReleaseSendsAll) {
    std::string big(3000, 'x');
    std::vector<std::string> during;
    auto writes = writes_of([&] {
        raise_lock_hold();
        raise_lock_hold();
        // More than the buffer holds: kept in memory, not written.
        for (int i = 0; i < 5; ++i) reply(200, "%s", big.c_str());
        reply_flush();
        lower_lock_hold(); // one lock still held
        lreply(200, "still held");
        during.push_back(std::to_string(lock_holds()));
        lower_lock_hold(); // the last one sends everything, in order
    });
    EXPECT_EQ(during, std::vector<std::string>{"1"});
    std::string all;
    for (const std::string &w : writes) all += w;
    std::string want;
    for (int i = 0; i < 5; ++i) want += "200 " + big + "\r\n";
    want += "200- still held\r\n";
    EXPECT_EQ(all, want);
    // A flush_hold keeps the answer past the last lock, until it ends.
    writes = writes_of([] {
        // While flush_hold lives, dropping the last lock does not send the reply. The reply
        // arrives as a single write once the lambda has returned.
        flush_hold answer;
        raise_lock_hold();
        reply(226, "done");
        lower_lock_hold();
    });
    EXPECT_EQ(writes, std::vector<std::string>{"226 done\r\n"});
}

// With an 8-byte buffer, a zero-length write returns 0 and 5 bytes are held. Adding 11 makes 16,
// and both full buffers go out, leaving fill at 0 rather than a full buffer held back. All 17
// bytes then read back in order.
TEST(BufferedWrite, NeverLeavesTheBufferFull) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    char buf[8];
    size_t fill = 0;
    EXPECT_EQ(buffered_write(buf, sizeof buf, &fill, "abc", 0, fds[1]), 0);
    EXPECT_EQ(buffered_write(buf, sizeof buf, &fill, "abcde", 5, fds[1]), 5);
    EXPECT_EQ(fill, 5u);
    EXPECT_EQ(buffered_write(buf, sizeof buf, &fill, "fghijklmnop", 11, fds[1]), 11); // 16 = two full buffers
    EXPECT_EQ(fill, 0u);
    EXPECT_EQ(buffered_write(buf, sizeof buf, &fill, "q", 1, fds[1]), 1);
    EXPECT_EQ(flush_write_buffer(buf, &fill, fds[1]), 1);
    EXPECT_EQ(fill, 0u);
    char out[32] = {};
    EXPECT_EQ(read(fds[0], out, sizeof out), 17);
    EXPECT_STREQ(out, "abcdefghijklmnopq");
    close(fds[0]);
    // A broken descriptor reports the failed flush.
    auto old = signal(SIGPIPE, SIG_IGN);
    // With the read end closed and SIGPIPE ignored, the flush fails with an error instead of
    // killing the process, and buffered_write returns -1.
    EXPECT_EQ(buffered_write(buf, sizeof buf, &fill, "12345678", 8, fds[1]), -1);
    signal(SIGPIPE, old);
    close(fds[1]);
}

} // namespace
