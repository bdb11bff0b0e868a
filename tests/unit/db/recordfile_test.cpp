// Block reading of the record files gives what reading one record at a time
// gives: the same records in the same order, whatever the block size and
// wherever a walk stops, with a torn tail never seen.
#include "db/recordfile.h"
#include "db/records.h"

#include "process/util.h"
#include "tempdir.h"

#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <thread>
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

// A short tail is cut only once nobody is writing it: one left long ago, or
// one that stays short and untouched while we wait. A tail that grows while
// we look is a record in flight and is left to finish.
TEST(TornTail, CutOnlyWhenAbandoned) {
    struct tail_case {
        const char *what;
        int age_s;          // age of the file's modification time
        int finish_after_ms; // the rest of the record written then; -1 never
        size_t size_after;
    } cases[] = {
        {"left long ago", 60, -1, 288},
        {"left just now", 0, -1, 288},
        {"in flight", 0, 60, 576},
    };
    for (const tail_case& c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir d;
        std::string path = d / "log";
        dirlog_rec whole = named(1), next = named(2);
        std::string start(reinterpret_cast<const char *>(&whole), sizeof whole);
        start.append(reinterpret_cast<const char *>(&next), 100);
        std::ofstream(path, std::ios::binary) << start;
        if (c.age_s) {
            struct timespec t[2] = {{time(nullptr) - c.age_s, 0}, {time(nullptr) - c.age_s, 0}};
            ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
        }
        kv::unique_fd fd(open(path.c_str(), O_RDWR | O_APPEND));
        std::thread writer([&] {
            if (c.finish_after_ms < 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(c.finish_after_ms));
            kv::unique_fd out(open(path.c_str(), O_WRONLY | O_APPEND));
            (void)!write(out.get(), reinterpret_cast<const char *>(&next) + 100, sizeof next - 100);
        });
        EXPECT_TRUE(cut_torn_tail(fd.get(), sizeof(dirlog_rec), "log"));
        writer.join();
        struct stat st;
        ASSERT_EQ(fstat(fd.get(), &st), 0);
        EXPECT_EQ(static_cast<size_t>(st.st_size), c.size_after);
        record_reader<dirlog_rec> log(path);
        dirlog_rec last;
        ASSERT_TRUE(log.read(log.count() - 1, &last));
        EXPECT_EQ(field(last.dirname), c.size_after == 576 ? "/site/d2" : "/site/d1");
    }
}
