// The upkeep of the paid-record store.
#include "accounts/paidsweep.h"

#include "accounts/paidstore.h"
#include "process/log.h"
#include "process/sys/unique_fd.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <map>
#include <set>
#include <tuple>
#include <sqlite3.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// Records decided on per transaction: a session's write waits for one
// batch's commit at most.
constexpr int kBatch = 5000;

// "\040" and the like in a mount point of /proc/self/mountinfo.
std::string unescape(const std::string& s) {
    // Each backslash followed by three octal digits becomes one byte: "\040" is 0*64 + 4*8 + 0 =
    // 32, a space.
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '7') {
            out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

// A descriptor on each file system mounted at or under `root`, by the
// identity its keys carry.
std::map<std::string, kv::unique_fd> site_mounts(const std::string& root) {
    // Root is listed first, so its own file system is found even when root is not a mount point,
    // and its descriptor wins over any later mount of the same file system.
    std::vector<std::string> points{root};
    if (FILE *f = fopen("/proc/self/mountinfo", "re")) {
        char line[4096];
        while (fgets(line, sizeof line, f)) {
            char point[4096];
            if (sscanf(line, "%*s %*s %*s %*s %4095s", point) != 1) continue;
            std::string p = unescape(point);
            // The '/' boundary keeps "/srv/site2" out for root "/srv/site", while root "/" takes
            // every mount.
            if (p.compare(0, root.size(), root) == 0 && (p.size() == root.size() || p[root.size()] == '/' || root == "/"))
                points.push_back(p);
        }
        fclose(f);
    }
    std::map<std::string, kv::unique_fd> mounts;
    for (const std::string& p : points) {
        kv::unique_fd d(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!d.ok()) continue;
        std::string id = paid_fs_identity(d.get());
        // A second mount of a file system already found, such as a bind mount, is skipped; any
        // descriptor on that file system serves open_by_handle_at.
        if (!id.empty() && !mounts.count(id)) mounts.emplace(id, std::move(d));
    }
    return mounts;
}

enum class fate { keep, drop, unknown };

// Whether the file of a record is there: opened by its handle (inode and
// generation: a reused inode is refused as stale), with the birth time
// recorded.
fate look_up(int mount_fd, const std::string& handle, int64_t btime_ns) {
    // A stored handle is 'H', then the handle type as the raw bytes of an int, then the kernel's
    // handle bytes: with a 4-byte int and 8 handle bytes the text is 13 long and handle_bytes is
    // 8.
    constexpr size_t head = 1 + sizeof(int);
    if (handle.size() < head || handle[0] != 'H' || handle.size() - head > MAX_HANDLE_SZ) return fate::unknown;
    union {
        struct file_handle fh;
        char room[sizeof(struct file_handle) + MAX_HANDLE_SZ];
    } h;
    memcpy(&h.fh.handle_type, handle.data() + 1, sizeof(int));
    h.fh.handle_bytes = static_cast<unsigned>(handle.size() - head);
    memcpy(h.fh.f_handle, handle.data() + head, h.fh.handle_bytes);
    kv::unique_fd f(open_by_handle_at(mount_fd, &h.fh, O_PATH | O_CLOEXEC));
    // ESTALE or ENOENT mean the file is gone; any other error, such as lacking the capability,
    // leaves the record undecided.
    if (!f.ok()) return errno == ESTALE || errno == ENOENT ? fate::drop : fate::unknown;
    struct statx sx;
    if (statx(f.get(), "", AT_EMPTY_PATH, STATX_TYPE | STATX_NLINK | STATX_BTIME, &sx) != 0) return fate::unknown;
    // A handle can still open a file that is held open after its last name was removed; a link
    // count of 0 counts as gone.
    if (!S_ISREG(sx.stx_mode) || sx.stx_nlink == 0) return fate::drop;
    // Birth times are compared only when both the record and the file system have one; 1 s and 5
    // ns make 1000000005.
    if (btime_ns && (sx.stx_mask & STATX_BTIME) &&
        static_cast<int64_t>(sx.stx_btime.tv_sec) * 1000000000 + sx.stx_btime.tv_nsec != btime_ns)
        return fate::drop;
    return fate::keep;
}

struct key_row {
    std::string fs, handle;
    int64_t btime;
    bool operator<(const key_row& o) const {
        return std::tie(fs, handle, btime) < std::tie(o.fs, o.handle, o.btime);
    }
};

// The bytes are copied because the column's pointer lasts only until the statement steps or resets
// again.
std::string blob(sqlite3_stmt *s, int col) {
    return std::string(static_cast<const char *>(sqlite3_column_blob(s, col)), sqlite3_column_bytes(s, col));
}

// SQLITE_TRANSIENT makes SQLite copy the bytes, since `last` is reassigned while it is still
// bound.
void bind_row(sqlite3_stmt *s, const key_row& k) {
    sqlite3_bind_blob(s, 1, k.fs.data(), static_cast<int>(k.fs.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(s, 2, k.handle.data(), static_cast<int>(k.handle.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 3, k.btime);
}

struct stmt {
    sqlite3_stmt *s = nullptr;
    ~stmt() { sqlite3_finalize(s); }
};

int fail(sqlite3 *db, const char *what) {
    error_log("Err: paid record sweep: %s: %s", what, sqlite3_errmsg(db));
    return EIO;
}

// The keys of the files on the file systems of `wanted`, by a walk of
// the site: what decides on records no handle can be asked by.
const std::set<std::string> *walk_fs;
// nftw's callbacks take no user pointer, so each walk passes its state through file-scope pointers
// set just before it starts.
std::set<key_row> *walk_seen;
// Keys on file systems that no walk record needs are skipped, which keeps the set small.
int see_one(const char *path, const struct stat *st, int type, struct FTW *) {
    if (type != FTW_F || !S_ISREG(st->st_mode)) return 0;
    paid_key key = paid_key_of(path);
    if (key.ok() && walk_fs->count(key.fs)) walk_seen->insert(key_row{key.fs, key.handle, key.btime_ns});
    return 0;
}

// Carries the older store's entries of the files under `root` over.
paid_sweep_counts *carrying;
// An entry is rewritten only when it came from the older store; a failed read or write is skipped,
// and only successful writes are counted.
int carry_one(const char *path, const struct stat *st, int type, struct FTW *) {
    if (type != FTW_F || !S_ISREG(st->st_mode)) return 0;
    paid_key key = paid_key_of(path);
    paid_entry e;
    bool legacy = false;
    if (read_paid_entry(key, e, &legacy) == 0 && legacy && write_paid_entry(key, e) == 0) ++carrying->carried;
    return 0;
}

// Each entry is its own commit: the walk of a large site never keeps the
// sessions' writes waiting.
int carry_legacy(const char *root, paid_sweep_counts& c) {
    carrying = &c;
    // carry_one always returns 0, so a nonzero result is a failed walk, and the older entries then
    // stay for the next sweep; EIO is returned when errno is 0.
    if (nftw(root, carry_one, 64, FTW_PHYS) != 0) return errno ? errno : EIO;
    return drop_legacy_paid_entries();
}

} // namespace

int sweep_paid_records(const char *root, paid_sweep_counts& c) {
    int err;
    sqlite3 *db = paid_store_db(err);
    if (!db) return err;
    // Carrying first puts the older entries into the store before its rows are checked; a failure
    // here ends the sweep before anything is dropped.
    if (paid_store_has_legacy())
        if (int e = carry_legacy(root, c)) return e;
    std::map<std::string, kv::unique_fd> mounts = site_mounts(root);
    stmt next, del;
    // Keyset paging: each batch restarts after the last key read, so no read stays open across the
    // lookups and deletes, and deleted rows do not shift the position.
    if (sqlite3_prepare_v2(db,
                           "SELECT fs, handle, btime FROM paid WHERE (fs, handle, btime) > (?1, ?2, ?3)"
                           " ORDER BY fs, handle, btime LIMIT ?4",
                           -1, &next.s, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db, "DELETE FROM paid WHERE fs=?1 AND handle=?2 AND btime=?3", -1, &del.s, nullptr) !=
            SQLITE_OK)
        return fail(db, "prepare");
    // BEGIN IMMEDIATE takes the write lock at once; one failed delete rolls back the whole batch,
    // and dropped grows only after the commit.
    auto drop = [&](const std::vector<key_row>& gone) {
        if (gone.empty()) return 0;
        if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return fail(db, "begin");
        for (const key_row& k : gone) {
            bind_row(del.s, k);
            int rc = sqlite3_step(del.s);
            sqlite3_reset(del.s);
            if (rc != SQLITE_DONE) {
                sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
                return fail(db, "delete");
            }
        }
        if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return fail(db, "commit");
        c.dropped += gone.size();
        return 0;
    };
    std::vector<key_row> by_walk; // records only a walk can decide on
    key_row last{"", "", INT64_MIN};
    for (;;) {
        std::vector<key_row> gone;
        int rows = 0;
        bind_row(next.s, last);
        sqlite3_bind_int(next.s, 4, kBatch);
        int rc;
        while ((rc = sqlite3_step(next.s)) == SQLITE_ROW) {
            ++rows;
            last = key_row{blob(next.s, 0), blob(next.s, 1), sqlite3_column_int64(next.s, 2)};
            auto m = mounts.find(last.fs);
            if (m == mounts.end()) {
                ++c.not_mounted;
                continue;
            }
            switch (look_up(m->second.get(), last.handle, last.btime)) {
            case fate::keep: break;
            case fate::drop: gone.push_back(last); break;
            case fate::unknown:
                // A handle starting with 'H' was asked and gave no answer; any other record has no
                // kernel handle and waits for the walk.
                if (last.handle[0] == 'H') ++c.unchecked;
                else by_walk.push_back(last);
                break;
            }
        }
        // The reset ends the SELECT before drop opens its write transaction.
        sqlite3_reset(next.s);
        if (rc != SQLITE_DONE) return fail(db, "read");
        c.checked += rows;
        if (int e = drop(gone)) return e;
        // A short batch is the table's end: 12000 rows are read as 5000, 5000 and 2000, while
        // exactly 10000 needs a third, empty query.
        if (rows < kBatch) break;
    }
    if (!by_walk.empty()) {
        // Snapshot first, walk after: a record made during the walk is not
        // among those decided on.
        std::set<std::string> fs;
        for (const key_row& k : by_walk) fs.insert(k.fs);
        std::set<key_row> seen;
        walk_fs = &fs;
        walk_seen = &seen;
        // A failed walk decides nothing: every record waiting on it is counted unchecked and kept.
        if (nftw(root, see_one, 64, FTW_PHYS) != 0) {
            c.unchecked += by_walk.size();
        } else {
            std::vector<key_row> gone;
            // A record stays only if some walked file has exactly its fs, handle and birth time.
            for (const key_row& k : by_walk)
                if (!seen.count(k)) gone.push_back(k);
            if (int e = drop(gone)) return e;
        }
    }
    // A passive checkpoint does not wait for readers; its result is ignored, so a busy store does
    // not fail a sweep that has finished.
    sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return 0;
}
