// The directory log: the shared offset cache on its own, and the writers on
// a real dirlog with the cache in a real segment under the site lock.
#include "ipc_keys.h"
#include "db/dirlog.h"
#include "db/recordfile.h"

#include "session/login.h"
#include "session/online.h"
#include "temp_site.h"
#include "db/online_shm.h"
#include "db/dirlog_cache.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <vector>

namespace {

std::vector<dirlog_cache_slot> empty_cache() {
    std::vector<dirlog_cache_slot> c(DIRLOG_CACHE_SLOTS);
    for (auto& s : c) {
        memset(s.dirpath, 0, sizeof s.dirpath);
        s.filepos = -1;
        s.state = 0;
    }
    return c;
}

std::string name_at(const std::vector<dirlog_cache_slot>& c, int i) { return c[static_cast<size_t>(i)].dirpath; }

} // namespace

TEST(Records, FullWidthFieldsReadBackWithinTheirWidth) {
    nukelog_rec n{};
    memcpy(n.nuker, "twelvecharsX", 12);
    memcpy(n.unnuker, "other", 5);
    std::string reason(60, 'r');
    memcpy(n.reason, reason.data(), 60);
    char bytes[sizeof n];
    encode(n, bytes);
    nukelog_rec back = decode_nukelog(bytes);
    EXPECT_EQ(field(back.nuker), "twelvecharsX");
    EXPECT_EQ(field(back.unnuker), "other");
    EXPECT_EQ(field(back.reason), reason);
}

TEST(DirlogCache, HitsMoveToFrontAndAFullTableDropsTheLeastRecent) {
    auto c = empty_cache();
    add_dir_to_cache(c.data(), "/a", 0);
    add_dir_to_cache(c.data(), "/b", 288);
    add_dir_to_cache(c.data(), "/gone", -1);
    int index;
    EXPECT_EQ(search_cache_for_dir(c.data(), "/b", &index), 288);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(name_at(c, 0), "/b");
    EXPECT_EQ(name_at(c, 1), "/a");
    EXPECT_EQ(search_cache_for_dir(c.data(), "/gone", &index), -1);
    EXPECT_EQ(index, 0); // known to have no record, unlike a miss
    EXPECT_EQ(c[0].state, -1);
    EXPECT_EQ(search_cache_for_dir(c.data(), "/nothere", &index), -1);
    EXPECT_EQ(index, -1);

    remove_dir_from_cache(c.data(), "/a");
    EXPECT_EQ(name_at(c, 0), "/gone");
    EXPECT_EQ(name_at(c, 1), "/b");
    EXPECT_EQ(c[2].state, 0); // the used prefix shrank by one
    EXPECT_EQ(c[DIRLOG_CACHE_SLOTS - 1].filepos, -1);

    // A full table gives up the entry no search wanted for longest.
    auto full = empty_cache();
    for (int i = 0; i < DIRLOG_CACHE_SLOTS; ++i)
        add_dir_to_cache(full.data(), ("/d" + std::to_string(i)).c_str(), i * 288);
    EXPECT_EQ(search_cache_for_dir(full.data(), "/d511", &index), 511 * 288);
    add_dir_to_cache(full.data(), "/new", 7 * 288);
    EXPECT_EQ(name_at(full, 0), "/new");
    EXPECT_EQ(name_at(full, 1), "/d511");
    EXPECT_EQ(name_at(full, 2), "/d0");
    EXPECT_EQ(name_at(full, DIRLOG_CACHE_SLOTS - 1), "/d509");
    EXPECT_EQ(search_cache_for_dir(full.data(), "/d510", &index), -1);
    EXPECT_EQ(index, -1);
}

class DirlogSite : public TempSite {
protected:
    key_t key = 0;
    // The writers run as a session does: as the user, raising root for
    // their privileged sections.
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root for the privileged sections";
        TempSite::SetUp();
        chmod(dir.c_str(), 0777);
        key = unit_ipc_key();
        std::ostringstream conf;
        conf << "ipc_key " << std::hex << key << "\nmax_users 5\ndirlog /site/* *\n";
        config(conf.str());
        userid = 501;
        groupid = 600;
        kv_strncpy(botscript_path, (dir + "/bot.sh").c_str(), sizeof botscript_path);
        init_shm();
        ASSERT_EQ(seteuid(501), 0);
    }
    void TearDown() override {
        if (!shm_dirlog_cache) return;
        ASSERT_EQ(seteuid(0), 0);
        clear_pid();
        // The cache segment goes with the keys below: a later test in this
        // process must not find it attached, or its dirlog writers would
        // take a semaphore that no longer exists (and end the process).
        shm_dirlog_cache = nullptr;
        last_dirlog_filesize = nullptr;
        dirlog_cache_extra = nullptr;
        remove_unit_ipc(key);
        TempSite::TearDown();
    }
    std::vector<dirlog_rec> records() {
        std::string bytes = log("dirlog");
        std::vector<dirlog_rec> out(bytes.size() / sizeof(dirlog_rec));
        memcpy(out.data(), bytes.data(), out.size() * sizeof(dirlog_rec));
        return out;
    }
    // An outside tool of the site rewrites the file.
    void write_records(const std::vector<dirlog_rec>& recs) {
        ASSERT_EQ(seteuid(0), 0);
        put("logs/dirlog", std::string(reinterpret_cast<const char *>(recs.data()), recs.size() * sizeof(dirlog_rec)));
        ASSERT_EQ(seteuid(501), 0);
    }
    static dirlog_rec rec(const char *name, uint16_t status, uint16_t files = 0, uint64_t bytes = 0) {
        dirlog_rec r{};
        r.status = status;
        r.time = 1000;
        r.uid = 7;
        r.files = files;
        r.bytes = bytes;
        set_field(r.dirname, name);
        return r;
    }
};

TEST_F(DirlogSite, NewDirectoryIsAppendedOnceAndRecreatingReusesTheRecord) {
    logdir("/site/a");
    logdir("/site/b");
    dirlog_edit("/site/a", nullptr, 3);
    ASSERT_EQ(records()[0].status, 3);
    userid = 502;
    logdir("/site/a");
    auto r = records();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(field(r[0].dirname), "/site/a");
    EXPECT_EQ(r[0].status, 0);
    EXPECT_EQ(r[0].uid, 502);
    EXPECT_EQ(r[0].gid, 600);
    EXPECT_NEAR(r[0].time, time(nullptr), 5);

    dirlog_edit("/site/b", "/site/c", 0);
    dirlog_edit("/site/c", nullptr, 1);
    r = records();
    EXPECT_EQ(field(r[1].dirname), "/site/c");
    EXPECT_EQ(r[1].status, 1);
    dirlog_edit("/site/b", nullptr, 1); // the old name has no record any more
    EXPECT_EQ(records()[1].status, 1);

    // A name known to have no record, then given to a directory by a rename.
    dirlog_update("/site/d", 1, 0);
    dirlog_edit("/site/c", "/site/d", 0);
    dirlog_update("/site/d", 7, 0);
    r = records();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(field(r[1].dirname), "/site/d");
    EXPECT_EQ(r[1].files, 1);
    EXPECT_EQ(r[1].bytes, 7u);
}

// The walk for a new directory also settles its logged parents in the
// cache, with or without a record, so that the first upload into it walks
// the file no more; the counts still land on the right records.
TEST_F(DirlogSite, NewDirectoryWalkAlsoSettlesItsParents) {
    write_records({rec("/site/rel", 0, 2, 100), rec("/site/other", 0)});
    logdir("/site/rel/sub/new");
    {
        korvex_lock_guard lock;
        dirlog_cache_slot *c = get_dirlog_cache();
        EXPECT_TRUE(cached_dir(c, "/site/rel/sub/new"));
        EXPECT_TRUE(cached_dir(c, "/site/rel/sub"));
        EXPECT_TRUE(cached_dir(c, "/site/rel"));
        EXPECT_FALSE(cached_dir(c, "/site/other"));
        return_dirlog_cache(c);
    }
    dirlog_update("/site/rel/sub/new", 10, 0);
    auto r = records();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].files, 3);
    EXPECT_EQ(r[0].bytes, 110u);
    EXPECT_EQ(r[1].files, 0);
    EXPECT_EQ(field(r[2].dirname), "/site/rel/sub/new");
    EXPECT_EQ(r[2].files, 1);
    EXPECT_EQ(r[2].bytes, 10u);
}

TEST_F(DirlogSite, CountsFollowUploadsAndDeletionsUpTheTree) {
    write_records({rec("/site/rel", 0, 2, 100), rec("/site/rel/cd1", 3, 9, 900), rec("/site/low", 0, 0, 5)});
    // A torn record at the end: only whole records are read.
    ASSERT_EQ(seteuid(0), 0);
    std::ofstream(dir + "/logs/dirlog", std::ios::app | std::ios::binary) << std::string(100, '\x09');
    ASSERT_EQ(seteuid(501), 0);
    dirlog_update("/site/rel/cd1/", 50, 0);
    auto r = records();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].files, 3);
    EXPECT_EQ(r[0].bytes, 150u);
    // A deleted directory starts counting again from nothing, keeping its name.
    EXPECT_EQ(r[1].status, 0);
    EXPECT_EQ(r[1].time, 0);
    EXPECT_EQ(r[1].uid, 0);
    EXPECT_EQ(r[1].files, 1);
    EXPECT_EQ(r[1].bytes, 50u);
    EXPECT_EQ(field(r[1].dirname), "/site/rel/cd1");

    dirlog_update("/site/low", 10, 1);
    r = records();
    EXPECT_EQ(r[2].files, 0);
    EXPECT_EQ(r[2].bytes, 0u);
}

TEST_F(DirlogSite, OutsideChangesEmptyTheCacheAndDamageIsSetAside) {
    logdir("/site/a");
    dirlog_update("/site/a", 1, 0);
    auto r = records();
    r.push_back(rec("/site/outside", 0));
    write_records(r); // a tool appended a record
    ASSERT_EQ(records().size(), 2u);
    dirlog_update("/site/a", 1, 0);
    dirlog_update("/site/a", 1, 0);
    std::string errors = log("error.log");
    size_t first = errors.find("external utility modified dirlog");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(errors.find("external utility modified dirlog", first + 1), std::string::npos);
    EXPECT_EQ(records()[0].files, 3);

    // A stale offset naming another directory is not trusted.
    write_records({rec("/site/x", 0), rec("/site/a", 0, 4)});
    dirlog_update("/site/a", 1, 0);
    EXPECT_EQ(records()[1].files, 5);
    EXPECT_EQ(records()[0].files, 0);

    write_records({rec("/site/x", 0), rec("/site/y", 4)});
    logdir("/site/new");
    EXPECT_TRUE(exists("logs/dirlog.damaged"));
    r = records();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(field(r[0].dirname), "/site/new");
    EXPECT_NE(log("error.log").find("your dirlog seems to be damaged"), std::string::npos);
}

TEST_F(DirlogSite, BotHookGetsEventAndPathButNeverAShellCharacter) {
    put("bot.sh", "#!/bin/sh\necho \"$1 $2\" >> " + dir + "/bot.out\necho chatter\n");
    chmod((dir + "/bot.sh").c_str(), 0755);
    logdir("/site/a");
    logdir("/site/a;b");
    dirlog_edit("/site/a", nullptr, 3);
    EXPECT_EQ(get("bot.out"), "NEWDIR /site/a\nDELDIR /site/a\n");
    EXPECT_NE(log("error.log").find("bad chars in path, not executing botscript. (path=/site/a;b)"),
              std::string::npos);
    EXPECT_EQ(records().size(), 2u); // the change happened all the same
}

// A lookup reads the file in blocks, newest first: the record it finds is
// the one a walk of single records finds, wherever it lies against a block.
TEST_F(DirlogSite, LookupsFindTheNewestRecordAtEveryBlockBoundary) {
    const size_t n = 2 * kRecordBlock + 5;
    std::vector<dirlog_rec> recs;
    for (size_t i = 0; i < n; ++i) recs.push_back(rec(("/site/r" + std::to_string(i)).c_str(), 0));
    // The same name twice: the newer record is the one that counts.
    recs[n - kRecordBlock - 1] = rec("/site/twice", 0);
    recs[n - kRecordBlock] = rec("/site/twice", 0);
    write_records(recs);
    ASSERT_EQ(seteuid(0), 0);
    std::ofstream(dir + "/logs/dirlog", std::ios::app | std::ios::binary) << std::string(50, '\x05');
    ASSERT_EQ(seteuid(501), 0);
    const size_t edge = n - kRecordBlock; // first record of the newest block
    for (size_t i : {size_t{0}, n - 1, edge, edge - 1, n - 2 * kRecordBlock, n - 2 * kRecordBlock - 1}) {
        std::string name = "/site/r" + std::to_string(i);
        if (i == edge || i == edge - 1) name = "/site/twice";
        dirlog_update(name.c_str(), 10, 0);
        auto r = records();
        ASSERT_EQ(r.size(), n);
        size_t want = i == edge - 1 ? edge : i;
        EXPECT_EQ(r[want].files, i == edge - 1 ? 2 : 1) << name;
        EXPECT_EQ(field(r[want].dirname), name);
    }
    EXPECT_EQ(records()[edge - 1].files, 0);
    // A directory with no record is remembered as such, not walked for again.
    dirlog_update("/site/none", 10, 0);
    EXPECT_EQ(records().size(), n);
    EXPECT_EQ(log("error.log").find("damaged"), std::string::npos);
}

// A writer's own write leaves the file at the size it checked plus its
// record: the cache stays. Anything else is an outside write it saw, here the
// record of a directory the cache holds as having none: the cache empties,
// and the next upload into that directory is counted.
TEST_F(DirlogSite, OwnWriteKeepsTheCacheAndAnOutsideAppendAlongsideEmptiesIt) {
    write_records({rec("/site/a", 0)});
    dirlog_update("/site/a", 1, 0);
    dirlog_update("/site/x", 1, 0); // known to have no record
    for (bool outside : {false, true}) {
        SCOPED_TRACE(outside);
        korvex_lock_guard lock;
        dirlog_cache_slot *c = get_dirlog_cache();
        ASSERT_TRUE(cached_dir(c, "/site/x"));
        uint32_t checked = dirlog_checked_size();
        ASSERT_EQ(seteuid(0), 0);
        kv::unique_fd fd(open((dir + "/logs/dirlog").c_str(), O_WRONLY | O_APPEND));
        if (outside) {
            dirlog_rec x = rec("/site/x", 0);
            ASSERT_EQ(write(fd.get(), &x, sizeof x), static_cast<ssize_t>(sizeof x));
        }
        dirlog_rec own = rec("/site/own", 0);
        std::string_view bytes(reinterpret_cast<const char *>(&own), sizeof own);
        ASSERT_EQ(append_whole(fd.get(), bytes, sizeof own, "dirlog"), static_cast<off_t>(checked + (outside ? 288 : 0)));
        ASSERT_EQ(seteuid(501), 0);
        dirlog_written(fd.get(), checked + 288);
        EXPECT_EQ(cached_dir(c, "/site/x"), !outside);
        EXPECT_EQ(cached_dir(c, "/site/a"), !outside);
        return_dirlog_cache(c);
    }
    dirlog_update("/site/x", 5, 0);
    auto r = records();
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(field(r[2].dirname), "/site/x");
    EXPECT_EQ(r[2].files, 1);
    EXPECT_EQ(r[2].bytes, 5u);
    // Once for the file written before the session, once for the append.
    std::string errors = log("error.log");
    size_t said = 0;
    for (size_t at = 0; (at = errors.find("external utility modified dirlog", at)) != std::string::npos; ++at) ++said;
    EXPECT_EQ(said, 2u);
}
