// What the paid-record store costs at a million records, on the file system
// of <dir> (run as root; <dir> is made and left for a look):
//
//     paidstore_bench <dir> [records] [live files]
//
// The store (accounts/paidstore.cpp) is filled with `records` records
// (default 1,000,000): all but `live` (default 2,000) in one transaction,
// for files that are gone (the handles of inodes that are free, or in use
// with another generation, as a cleanup outside the daemon leaves them),
// then one synced record per upload for `live` real files. Printed: the
// space the store takes, the time of one upload's record, and the time of
// a sweep (korvex-paidsweep's) of all of them, then of the live ones left.
// For comparison, the same records in the older layout (one 64-byte file
// per record under 256 shard directories), and the least any store of its
// own could cost per record: a 64-byte pwrite and an fdatasync in one file.
#include "accounts/paidstore.h"
#include "accounts/paidsweep.h"
#include "process/globals.h"
#include "process/sys/unique_fd.h"
#include "process/util.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sqlite3.h>
#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace {

using clk = std::chrono::steady_clock;

double secs(clk::time_point t0) { return std::chrono::duration<double>(clk::now() - t0).count(); }

uint64_t file_bytes(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : 0;
}

void must(bool ok, const char *what) {
    if (ok) return;
    std::perror(what);
    std::exit(1);
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <dir> [records] [live files]\n", argv[0]);
        return 2;
    }
    std::string dir = argv[1];
    uint64_t records = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000000;
    uint64_t live = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 2000;
    if (live > records) live = records;
    std::string site = dir + "/site", data = dir + "/data", old = dir + "/old";
    for (const std::string& d : {dir, site, data, old}) must(mkdir(d.c_str(), 0700) == 0 || errno == EEXIST, d.c_str());
    kv_strncpy(datapath, data.c_str(), sizeof datapath);
    std::mt19937_64 rnd(57);

    // The live files, and the key of one as the model of the others.
    std::vector<std::string> files;
    for (uint64_t i = 0; i < live; ++i) {
        std::string sub = site + "/r" + std::to_string(i / 1000);
        mkdir(sub.c_str(), 0755);
        files.push_back(sub + "/f" + std::to_string(i));
        kv::unique_fd f(open(files.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        must(f.ok(), files.back().c_str());
    }
    paid_key model = paid_key_of(files.empty() ? site.c_str() : files[0].c_str());
    must(model.ok() && model.handle[0] == 'H', "a file handle on this file system");
    struct statfs sf;
    must(statfs(site.c_str(), &sf) == 0, "statfs");

    int err;
    sqlite3 *db = paid_store_db(err);
    must(db != nullptr, "the store");
    auto t0 = clk::now();
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt *put;
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO paid VALUES (?1, ?2, ?3, 0, 0, ?4, NULL)", -1, &put, nullptr);
    // Gone files: the model's handle with another inode number (the first
    // four bytes after the type, as ext4 and tmpfs lay it out) and
    // generation.
    for (uint64_t i = live; i < records; ++i) {
        std::string h = model.handle;
        uint32_t ino = static_cast<uint32_t>(rnd() % (sf.f_files ? sf.f_files : 1000000)) + 1;
        uint32_t gen = static_cast<uint32_t>(rnd());
        if (h.size() >= 1 + 4 + 8) {
            memcpy(&h[5], &ino, 4);
            memcpy(&h[9], &gen, 4);
        }
        sqlite3_bind_blob(put, 1, model.fs.data(), static_cast<int>(model.fs.size()), SQLITE_TRANSIENT);
        sqlite3_bind_blob(put, 2, h.data(), static_cast<int>(h.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(put, 3, static_cast<int64_t>(i));
        sqlite3_bind_int64(put, 4, static_cast<int64_t>(rnd() % (1u << 30)));
        must(sqlite3_step(put) == SQLITE_DONE, "insert");
        sqlite3_reset(put);
    }
    sqlite3_finalize(put);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    double bulk = secs(t0);

    // One upload's record: written unpaid before its first byte, rewritten
    // paid after, each a synced commit.
    t0 = clk::now();
    for (const std::string& f : files) {
        paid_key k = paid_key_of(f.c_str());
        must(write_paid_entry(k, paid_entry{true, 0, std::nullopt}) == 0, "record");
        must(write_paid_entry(k, paid_entry{false, 4096, 12}) == 0, "record");
    }
    double per_upload = live ? secs(t0) / static_cast<double>(live) : 0;
    sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    uint64_t space = file_bytes(data + "/paid/paid.db") + file_bytes(data + "/paid/paid.db-wal");

    paid_sweep_counts c1, c2;
    t0 = clk::now();
    must(sweep_paid_records(site.c_str(), c1) == 0, "sweep");
    double sweep1 = secs(t0);
    t0 = clk::now();
    must(sweep_paid_records(site.c_str(), c2) == 0, "sweep");
    double sweep2 = secs(t0);

    std::printf("store: SQLite (WAL, synchronous=FULL) on %s\n", dir.c_str());
    std::printf("  %" PRIu64 " records: %.1f MiB on disk (%.0f bytes a record), bulk load %.1f s\n", records,
                static_cast<double>(space) / (1 << 20), static_cast<double>(space) / static_cast<double>(records),
                bulk);
    std::printf("  one upload's records (unpaid, then paid; two synced commits): %.2f ms\n", per_upload * 1000);
    std::printf("  sweep of %" PRIu64 " records (%" PRIu64 " files gone): %.1f s (%.1f us a record)\n", c1.checked,
                c1.dropped, sweep1, sweep1 * 1e6 / static_cast<double>(c1.checked ? c1.checked : 1));
    std::printf("  sweep of the %" PRIu64 " left (all live): %.3f s\n", c2.checked, sweep2);

    // The older layout: one 64-byte file per record, not synced (as it
    // was), then a sample synced as a store must be.
    char entry[64];
    memset(entry, ' ', sizeof entry);
    memcpy(entry, "u1000 paid 4096 12", 18);
    entry[63] = '\n';
    for (int s = 0; s < 256; ++s) {
        char n[8];
        snprintf(n, sizeof n, "/%02x", s);
        mkdir((old + n).c_str(), 0700);
    }
    t0 = clk::now();
    for (uint64_t i = 0; i < records; ++i) {
        char n[64];
        snprintf(n, sizeof n, "/%02x/%" PRIu64 ".1700000000.%" PRIu64, static_cast<unsigned>(i & 0xff), i, i);
        kv::unique_fd f(open((old + n).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        must(f.ok() && pwrite(f.get(), entry, sizeof entry, 0) == static_cast<ssize_t>(sizeof entry), "entry");
    }
    double old_write = secs(t0) / static_cast<double>(records ? records : 1);
    uint64_t sample = live ? live : 1;
    t0 = clk::now();
    for (uint64_t i = 0; i < sample; ++i) {
        char n[64];
        snprintf(n, sizeof n, "/%02x/%" PRIu64 ".1700000000.%" PRIu64, static_cast<unsigned>(i & 0xff), i, i);
        kv::unique_fd f(open((old + n).c_str(), O_WRONLY | O_CLOEXEC));
        must(f.ok() && pwrite(f.get(), entry, sizeof entry, 0) == static_cast<ssize_t>(sizeof entry) &&
                 fdatasync(f.get()) == 0,
             "entry");
    }
    double old_synced = secs(t0) / static_cast<double>(sample);
    std::string du = "du -sk --apparent-size " + old + " >/dev/null; du -sk " + old;
    std::printf("one file per record (the older layout), %" PRIu64 " records:\n", records);
    std::fflush(stdout);
    (void)!system(du.c_str());
    std::printf("  %" PRIu64 " inodes; a record %.3f ms unsynced, %.2f ms rewritten and synced\n", records + 256,
                old_write * 1000, old_synced * 1000);

    // The floor of a store of its own: 64-byte records in one file.
    std::string one = dir + "/fixed";
    kv::unique_fd f(open(one.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    must(f.ok() && ftruncate(f.get(), static_cast<off_t>(records * 64)) == 0, one.c_str());
    t0 = clk::now();
    for (uint64_t i = 0; i < sample; ++i) {
        off_t at = static_cast<off_t>((rnd() % (records ? records : 1)) * 64);
        must(pwrite(f.get(), entry, sizeof entry, at) == static_cast<ssize_t>(sizeof entry) && fdatasync(f.get()) == 0,
             "fixed");
    }
    std::printf("fixed 64-byte records in one file: %.2f ms a synced record, %.1f MiB\n",
                secs(t0) * 1000 / static_cast<double>(sample), static_cast<double>(records * 64) / (1 << 20));
    return 0;
}
