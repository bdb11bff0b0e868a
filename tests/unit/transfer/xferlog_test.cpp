/*
 * Tests the transfer log line built from xferlog_fields, the cleaning of path characters, the
 * running CRC update, free-space units and elapsed transfer time. sample gives a fully filled
 * record that each test alters one field at a time.
 */
#include "transfer/xferlog.h"
#include "process/freespace.h"

#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace {

xferlog_fields sample() {
    xferlog_fields f{};
    // The trailing newline of when does not appear inside the formatted line.
    f.when = "Sat Dec 12 14:10:15 2026\n";
    f.seconds = 3;
    f.host = "client.example.org";
    f.bytes = 1048576;
    f.path = "/site/mp3/a?b.mp3";
    f.type = 'b';
    f.direction = 'o';
    f.user = "anna";
    f.group = "users";
    f.authenticated = 1;
    f.authuser = "identanna";
    return f;
}

// Splits on any whitespace, so the five-word date takes indices 0 to 4.
std::vector<std::string> fields_of(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> v;
    for (std::string w; in >> w;) v.push_back(w);
    return v;
}

} // namespace

TEST(XferlogLine, FieldByField) {
    std::string line = xferlog_format(sample());
    EXPECT_EQ(line, "Sat Dec 12 14:10:15 2026 3 client.example.org 1048576 /site/mp3/a?b.mp3 b _ o r anna users 1 "
                    "identanna\n");
    xferlog_fields f = sample();
    f.group = "";
    f.authenticated = 0;
    f.type = 'a';
    f.direction = 'i';
    auto v = fields_of(xferlog_format(f));
    // There are 17 fields: date 0 to 4, seconds 5, host 6, bytes 7, path 8, type 9, "_" 10,
    // direction 11, "r" 12, user 13, group 14, authenticated 15 and authuser 16.
    ASSERT_EQ(v.size(), 17u);
    EXPECT_EQ(v[9], "a");
    EXPECT_EQ(v[11], "i");
    EXPECT_EQ(v[14], "ftp"); // no primary group
    EXPECT_EQ(v[15], "0");
    EXPECT_EQ(v[16], "*");
}

TEST(XferlogLine, HiddenIdentity) {
    xferlog_fields f = sample();
    f.hide_identity = true;
    // Hiding identity replaces both the host and the authenticated user name with disabled.
    EXPECT_EQ(xferlog_format(f),
              "Sat Dec 12 14:10:15 2026 3 disabled 1048576 /site/mp3/a?b.mp3 b _ o r anna users 1 disabled\n");
}

TEST(XferlogLine, PathCharactersReplaced) {
    // Space, tab, control bytes and 0x7f each become the given character, one for one.
    EXPECT_EQ(xferlog_path("/site/a b\tc\x01\x7f.txt", '?'), "/site/a?b?c??.txt");
    EXPECT_EQ(xferlog_path("/site/a b", '_'), "/site/a_b");
}

TEST(Crc32, KnownValuesAndChunking) {
    // update_crc carries the raw register. The caller starts it at 0xFFFFFFFF and complements the
    // final value.
    auto crc = [](const std::string& s) { return ~update_crc(0xFFFFFFFFu, s.data(), s.size()); };
    EXPECT_EQ(crc("abc"), 0x352441C2u);
    EXPECT_EQ(crc("123456789"), 0xCBF43926u);
    EXPECT_EQ(crc(""), 0u);
    uint32_t r = 0xFFFFFFFFu;
    r = update_crc(r, "1234", 4);
    // Passing a null buffer leaves r unchanged, so splitting the input over calls still gives the
    // whole-input value.
    r = update_crc(r, nullptr, 5); // no buffer: unchanged
    r = update_crc(r, "56789", 5);
    EXPECT_EQ(~r, 0xCBF43926u);
}

TEST(FreeSpace, UnitsOfAThousandTwentyFourKilobytes) {
    // Worked example: 1000 blocks of 4096 bytes is 4,096,000 bytes, divided by 1000 times 1024
    // gives 4.0.
    EXPECT_NEAR(free_space_mb(1000, 4096), 4.0f, 0.001f); // shown as "4" by %.0f
    EXPECT_NEAR(free_space_mb(1000000, 1024), 1000.0f, 0.01f);
}

TEST(TransferTime, TenthsAndAFloorForInstantTransfers) {
    timeval a{100, 950000}, b{103, 50000};
    // a is 100.95 s and b is 103.05 s, so the difference is 2.1 s.
    EXPECT_DOUBLE_EQ(elapsed_tenths(a, b), 2.1);
    // Zero time and c's 0.04 s are both raised to the 0.1 floor.
    EXPECT_DOUBLE_EQ(elapsed_tenths(a, a), 0.1);
    timeval c{100, 990000};
    EXPECT_DOUBLE_EQ(elapsed_tenths(a, c), 0.1);
}
