#include "transfer/retrieve.h"
#include "transfer/sendloops.h"

#include <climits>
#include <gtest/gtest.h>
#include <string>

TEST(DownloadCredits, NeededKilobytes) {
    struct { int64_t size, rest, kb; } cases[] = {
        {10240, 0, 10}, {10240, 2048, 8}, {1023, 0, 0}, {49, 0, 0}, {100, 5000, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(credits_needed_kb(c.size, c.rest), c.kb) << c.size << "-" << c.rest;
}

TEST(DownloadCredits, CostWithMultiplier) {
    EXPECT_EQ(download_cost_kb(10240, 1), 10u);
    EXPECT_EQ(download_cost_kb(10240, 2), 20u);
    EXPECT_EQ(download_cost_kb(10240, 0), 0u);
    EXPECT_EQ(download_cost_kb(1500, 3), 4u); // product first, then integer division
    EXPECT_EQ(download_cost_kb(uint64_t{1} << 40, 4), uint64_t{4} << 30);
    // A hostile multiplier holds at the top instead of wrapping to a small price.
    EXPECT_EQ(download_cost_kb(UINT64_MAX, LONG_MAX), UINT64_MAX);
    EXPECT_EQ(download_cost_kb(uint64_t{1} << 62, 1L << 20), UINT64_MAX);
    // A product past 64 bits whose price still fits is exact.
    EXPECT_EQ(download_cost_kb(uint64_t{1} << 62, 8), uint64_t{1} << 55);
}

TEST(SendfileChunk, ConfiguredValues) {
    EXPECT_EQ(sendfile_chunk(nullptr), 524288u);
    EXPECT_EQ(sendfile_chunk("1"), 524288u);
    EXPECT_EQ(sendfile_chunk("64"), 65536u);
    EXPECT_EQ(sendfile_chunk("0"), 0u);
    EXPECT_EQ(sendfile_chunk("-5"), 0u);
}

TEST(AsciiEncode, LineEnds) {
    struct { std::string in, out; } cases[] = {
        {"a\nb", "a\r\nb"},
        {"a\r\nb", "a\r\nb"},       // CR LF stays
        {"a\r\n\nb", "a\r\n\nb"},   // LF right after a CR LF pair
        {"\n\n", "\r\n\r\n"},
        {"", ""},
    };
    for (const auto& c : cases) {
        char last = 0;
        std::string out(2 * c.in.size() + 1, '\0');
        out.resize(ascii_encode(c.in.data(), c.in.size(), out.data(), &last));
        EXPECT_EQ(out, c.out) << c.in;
    }
    // The state carries across blocks: a CR at the end of one block.
    char last = 0, out[8];
    EXPECT_EQ(ascii_encode("a\r", 2, out, &last), 2u);
    EXPECT_EQ(ascii_encode("\n", 1, out, &last), 1u);
}
