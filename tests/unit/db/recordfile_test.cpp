// Block reading of the record files gives what reading one record at a time
// gives: the same records in the same order, whatever the block size and
// wherever a walk stops, with a torn tail never seen.
#include "db/recordfile.h"
#include "db/records.h"

#include "process/util.h"
#include "tempdir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

dirlog_rec named(size_t i) {
    dirlog_rec r{};
    r.files = static_cast<uint16_t>(i);
    set_field(r.dirname, "/site/d" + std::to_string(i));
    return r;
}

// The reference: one pread a record, as the readers did before.
std::vector<size_t> one_by_one(const record_reader<dirlog_rec>& log, bool backward, size_t stop_at) {
    std::vector<size_t> seen;
    for (size_t k = 0; k < log.count(); ++k) {
        size_t i = backward ? log.count() - 1 - k : k;
        dirlog_rec r;
        if (!log.read(i, &r)) break;
        EXPECT_EQ(field(r.dirname), "/site/d" + std::to_string(i));
        seen.push_back(r.files);
        if (i == stop_at) break;
    }
    return seen;
}

} // namespace

TEST(RecordBlocks, SameRecordsInTheSameOrderAtEveryBlockBoundary) {
    temp_dir dir;
    const size_t n = 10;
    std::string path = dir / "dirlog";
    {
        std::ofstream out(path, std::ios::binary);
        for (size_t i = 0; i < n; ++i) {
            dirlog_rec r = named(i);
            out.write(reinterpret_cast<const char *>(&r), sizeof r);
        }
        out << std::string(100, '\x7f'); // a torn last record
    }
    record_reader<dirlog_rec> log(path);
    ASSERT_EQ(log.count(), n);
    // Stops at the first record, the last, on either side of a block edge,
    // or nowhere; blocks smaller than, equal to and larger than the file.
    for (size_t block : {size_t{1}, size_t{3}, size_t{4}, n - 1, n, n + 1, kRecordBlock}) {
        for (size_t stop_at : {size_t{0}, n - 1, n - 3, n - 4, size_t{3}, size_t{2}, n}) {
            for (bool backward : {true, false}) {
                std::vector<size_t> seen;
                auto fn = [&](size_t i, const dirlog_rec& r) {
                    EXPECT_EQ(field(r.dirname), "/site/d" + std::to_string(i));
                    seen.push_back(r.files);
                    return i != stop_at;
                };
                EXPECT_TRUE(backward ? log.backward(fn, block) : log.forward(fn, block));
                EXPECT_EQ(seen, one_by_one(log, backward, stop_at))
                    << "block " << block << " stop " << stop_at << (backward ? " backward" : " forward");
            }
        }
    }
}

TEST(RecordBlocks, AFileThatShrankEndsTheWalkWhereOneByOneReadingWould) {
    temp_dir dir;
    std::string path = dir / "dirlog";
    auto write = [&](size_t n) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        for (size_t i = 0; i < n; ++i) {
            dirlog_rec r = named(i);
            out.write(reinterpret_cast<const char *>(&r), sizeof r);
        }
    };
    write(9);
    record_reader<dirlog_rec> log(path); // counts 9
    write(5);                            // a tool cut the file meanwhile
    std::vector<size_t> seen;
    auto fn = [&](size_t i, const dirlog_rec&) {
        seen.push_back(i);
        return true;
    };
    EXPECT_FALSE(log.forward(fn, 4));
    EXPECT_EQ(seen, (std::vector<size_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(seen, one_by_one(log, false, 99));
    seen.clear();
    EXPECT_FALSE(log.backward(fn, 4)); // the newest block is gone: nothing shown
    EXPECT_EQ(seen, one_by_one(log, true, 99));
}

TEST(RecordBlocks, NamesCompareAsTheirFieldsRead) {
    char f[8];
    struct Case {
        const char *stored; // set_field cuts at 7; "full" fills all 8 without a NUL
        const char *text;
    } cases[] = {{"/a/b", "/a/b"}, {"/a/b", "/a/bc"}, {"/a/bc", "/a/b"}, {"", ""}, {"", "/"},
                 {"/x", ""},       {"full", "12345678"}, {"full", "1234567"}, {"full", "123456789"}};
    for (const auto& c : cases) {
        if (std::string(c.stored) == "full") memcpy(f, "12345678", 8);
        else set_field(f, c.stored);
        EXPECT_EQ(field_equals(f, c.text), field(f) == c.text) << c.stored << " vs " << c.text;
    }
}
