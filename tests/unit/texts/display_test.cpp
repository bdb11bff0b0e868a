// Display paths, ages and directory sizes of the site services.
#include "texts/display.h"

#include "process/globals.h"
#include "process/util.h"

#include <gtest/gtest.h>

TEST(Display, PathsRelativeToTheHome) {
    struct {
        const char *home, *path, *shown;
    } cases[] = {
        {"/site/private", "/site/private/new", "/new"},
        {"/site/private", "/site/private", "/"},
        {"/site/private/", "/site/private/new", "/new"},
        {"/site/private", "/site/private2/x", "/site/private2/x"}, // not under the home
        {"/site/private", "/other", "/other"},
        {"/", "/site/x", "/site/x"},
    };
    for (const auto& c : cases) {
        kv_strncpy(home, c.home, sizeof home);
        EXPECT_STREQ(strip_homedir(c.path), c.shown) << c.home << " " << c.path;
    }
    home[0] = 0;
}

TEST(Display, AgesInTheirLargestUnits) {
    zonecorr = 0;
    struct {
        long age;
        const char *text;
    } cases[] = {{90061, " 1d  1h"}, {3661, " 1h  1m"}, {59, " 0m 59s"}, {0, " 0m  0s"},
                 {86400 * 400, "400d  0h"}, {-100, " 0m  0s"}}; // ahead of a stepped-back clock: no age
    for (const auto& c : cases) {
        std::string got;
        time_t before, after;
        do { // the age must be measured within one second
            before = time(nullptr);
            got = hms_format(before - c.age);
            after = time(nullptr);
        } while (before != after);
        EXPECT_EQ(got, c.text) << c.age;
    }
}

TEST(Display, DirectorySizes) {
    EXPECT_EQ(dirlog_size_text(2147483648ULL), "2.000G");
    EXPECT_EQ(dirlog_size_text(1024000), "1.0M");
    EXPECT_EQ(dirlog_size_text(1073741824ULL), "1048.6M"); // 2^30 itself still in M
    EXPECT_EQ(dirlog_size_text(0), "0.0M");
    EXPECT_EQ(last_part("/site/rel"), "rel");
    EXPECT_EQ(last_part("rel"), "rel");
    for (auto [text, rows] : {std::pair{"abc", 10}, {"0", 10}, {"", 10}, {"-3", 10}, {"05", 5},
                              {"99999999999999999999", 2147483647}})
        EXPECT_EQ(listing_rows(text), rows) << text;
    EXPECT_EQ(listing_rows(nullptr), 10);
}
