// The record of what each uploaded file was paid, kept by root under the
// datapath: one SQLite database in write-ahead-log mode, every change
// synced before it counts.
#include "accounts/paidstore.h"

#include "process/bounded_wait.h"
#include "process/globals.h"
#include "process/log.h"
#include "process/signals.h"
#include "process/sys/unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <optional>
#include <sqlite3.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// The kernel's answer to FS_IOC_GETFSUUID (older headers lack it).
struct fs_uuid {
    uint8_t len;
    uint8_t uuid[16];
};
static_assert(sizeof(fs_uuid) == 17);
constexpr unsigned long kGetFsUuid = _IOR(0x15, 0, fs_uuid);

constexpr const char *kDbName = "paid.db";
// How long a store operation waits for another process's write to end; a
// write holds the store for one synced commit.
constexpr long kBusyMs = 10000;

const char *const kSchema =
    "CREATE TABLE IF NOT EXISTS paid("
    " fs BLOB NOT NULL, handle BLOB NOT NULL, btime INTEGER NOT NULL,"
    " uid INTEGER NOT NULL, unpaid INTEGER NOT NULL, bytes INTEGER NOT NULL, credits INTEGER,"
    " PRIMARY KEY (fs, handle, btime)) WITHOUT ROWID";

// The store's directory, root's alone: a directory found writable by
// anybody else, or not root's, is refused. Opened anew on each call, as it
// follows a change of the datapath.
int open_store_dir(kv::unique_fd& d) {
    std::string path = std::string(datapath) + "/paid";
    d.reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!d.ok() && errno == ENOENT) {
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return errno;
        d.reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!d.ok()) return errno;
    struct stat st;
    if (::fstat(d.get(), &st) != 0) return errno;
    if (st.st_uid != 0 || (st.st_mode & 077)) {
        error_log("Err: %s is not root's alone (owner %u, mode %o): no paid record is kept", path.c_str(),
                  static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777));
        return EPERM;
    }
    return 0;
}

long ms_since(const timespec& t0) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - t0.tv_sec) * 1000 + (now.tv_nsec - t0.tv_nsec) / 1000000;
}

// Another process writes: wait a little and try again, up to the deadline
// and never once the session is to end. Never with signals held: inside a
// privileged section the store gives up at once (the caller retries
// outside it).
timespec busy_since;
int on_busy(void *, int count) {
    if (count == 0) clock_gettime(CLOCK_MONOTONIC, &busy_since);
    if (delaying || ms_since(busy_since) >= kBusyMs) return 0;
    return bounded_pause(wait_deadline::in_ms(std::min(1 + count, 20))) == wait_result::ready;
}

int sqlite_errno(sqlite3 *db, int rc) {
    switch (rc & 0xff) {
    case SQLITE_FULL: return ENOSPC;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return EAGAIN;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH: return EACCES;
    case SQLITE_NOMEM: return ENOMEM;
    default: break;
    }
    int sys = db ? sqlite3_system_errno(db) : 0;
    return sys ? sys : EIO;
}

// The process's connection to the store, with its statements.
struct store_conn {
    sqlite3 *db = nullptr;
    sqlite3_stmt *get = nullptr, *put = nullptr, *del = nullptr;
    std::string opened_for;
    bool legacy = false; // entries of an older build are left to read

    void close() {
        for (sqlite3_stmt *s : {get, put, del}) sqlite3_finalize(s);
        get = put = del = nullptr;
        if (db) sqlite3_close_v2(db);
        db = nullptr;
        opened_for.clear();
    }
};
store_conn conn;

// An older build kept one file per record in shard directories of two hex
// digits: while any is left, a record missing from the database is looked
// for there.
bool legacy_shards(int dir) {
    kv::unique_fd dup(::dup(dir));
    DIR *d = dup.ok() ? fdopendir(dup.get()) : nullptr;
    if (!d) return false;
    dup.release();
    bool found = false;
    rewinddir(d);
    while (struct dirent *e = readdir(d))
        if (strlen(e->d_name) == 2 && isxdigit(static_cast<unsigned char>(e->d_name[0])) &&
            isxdigit(static_cast<unsigned char>(e->d_name[1]))) {
            found = true;
            break;
        }
    closedir(d);
    return found;
}

// Opens the store as root (its files are root's alone): the database file
// made 0600 first, so neither it nor the log files SQLite makes beside it
// (with its mode) are readable by anybody else. 0 or the errno (`why`
// says what SQLite said).
int open_store(std::string& why) {
    root_section root;
    kv::unique_fd dir;
    if (int err = open_store_dir(dir)) return err;
    {
        kv::unique_fd f(::openat(dir.get(), kDbName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        struct stat st;
        if (!f.ok() || ::fstat(f.get(), &st) != 0) return errno;
        if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 077)) return EPERM;
    }
    conn.legacy = legacy_shards(dir.get());
    std::string path = std::string(datapath) + "/paid/" + kDbName;
    int rc = sqlite3_open_v2(path.c_str(), &conn.db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_busy_handler(conn.db, on_busy, nullptr);
        // FULL: the log is synced at each commit, so a record survives a
        // crash of the machine, not just of the process.
        rc = sqlite3_exec(conn.db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr);
    }
    if (rc == SQLITE_OK) rc = sqlite3_exec(conn.db, kSchema, nullptr, nullptr, nullptr);
    const char *get_sql = "SELECT unpaid, bytes, credits, uid FROM paid WHERE fs=?1 AND handle=?2 AND btime=?3";
    const char *put_sql = "INSERT OR REPLACE INTO paid VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
    const char *del_sql = "DELETE FROM paid WHERE fs=?1 AND handle=?2 AND btime=?3";
    if (rc == SQLITE_OK) rc = sqlite3_prepare_v3(conn.db, get_sql, -1, SQLITE_PREPARE_PERSISTENT, &conn.get, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_prepare_v3(conn.db, put_sql, -1, SQLITE_PREPARE_PERSISTENT, &conn.put, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_prepare_v3(conn.db, del_sql, -1, SQLITE_PREPARE_PERSISTENT, &conn.del, nullptr);
    if (rc != SQLITE_OK) {
        int err = sqlite_errno(conn.db, rc);
        why = path + ": " + (conn.db ? sqlite3_errmsg(conn.db) : sqlite3_errstr(rc));
        conn.close();
        return err;
    }
    conn.opened_for = datapath;
    return 0;
}

// The connection, opened on first use and again after a change of the
// datapath. A store busy while it opens (a crashed writer's log being
// recovered) is tried again outside the privileged section.
int ready() {
    if (conn.db && conn.opened_for == datapath) return 0;
    conn.close();
    timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    for (int round = 0;; ++round) {
        std::string why;
        int err = open_store(why);
        if (err != EAGAIN || end_due() || ms_since(t0) >= kBusyMs) {
            if (!why.empty())
                error_log("Err: the paid record store could not be opened (%s): %s", why.c_str(), strerror(err));
            return err;
        }
        bounded_pause(wait_deadline::in_ms(std::min(1 + round, 20))); // an end is seen above
    }
}

void bind_key(sqlite3_stmt *s, const paid_key& key) {
    sqlite3_bind_blob(s, 1, key.fs.data(), static_cast<int>(key.fs.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(s, 2, key.handle.data(), static_cast<int>(key.handle.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 3, key.btime_ns);
}

// One statement run to its end (and reset): SQLite's code.
int run(sqlite3_stmt *s) {
    int rc = sqlite3_step(s);
    while (rc == SQLITE_ROW) rc = sqlite3_step(s);
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// The file system's identity, per device for the life of the process (a
// device number names one file system while it is mounted; it may name
// another after a reboot, so it is never stored).
std::map<dev_t, std::string> fs_ids;

// The identity of the file system of `fd` (no O_PATH descriptor), empty
// when it cannot be had.
std::string fs_identity_of(int fd) {
    fs_uuid u{};
    u.len = sizeof u.uuid;
    if (::ioctl(fd, kGetFsUuid, &u) != 0) {
        if (errno == EBADF) return {}; // an O_PATH descriptor: no ioctl
    } else if (u.len > 0 && u.len <= sizeof u.uuid &&
               std::any_of(u.uuid, u.uuid + u.len, [](uint8_t b) { return b != 0; })) {
        return "U" + std::string(reinterpret_cast<const char *>(u.uuid), u.len);
    }
    struct statfs sf;
    if (::fstatfs(fd, &sf) != 0) return {};
    return "F" + std::string(reinterpret_cast<const char *>(&sf.f_fsid), sizeof sf.f_fsid);
}

// The identity for a file on `dev`, looked up by `fd` (any descriptor on
// it), else by the directory `dirfd`, else by the directory holding `path`
// (relative to `dirfd`).
std::string fs_id_for(dev_t dev, int fd, int dirfd, const char *path) {
    auto it = fs_ids.find(dev);
    if (it != fs_ids.end()) return it->second;
    std::string id;
    struct stat st;
    if (fd >= 0) id = fs_identity_of(fd);
    if (id.empty() && dirfd >= 0 && ::fstat(dirfd, &st) == 0 && st.st_dev == dev) id = fs_identity_of(dirfd);
    if (id.empty() && path && *path) {
        const char *slash = strrchr(path, '/');
        std::string dir = slash ? std::string(path, slash == path ? 1 : static_cast<size_t>(slash - path)) : ".";
        root_section root;
        kv::unique_fd d(::openat(dirfd, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (d.ok() && ::fstat(d.get(), &st) == 0 && st.st_dev == dev) id = fs_identity_of(d.get());
    }
    if (!id.empty()) fs_ids.emplace(dev, id);
    return id;
}

constexpr unsigned kKeyMask = STATX_TYPE | STATX_MODE | STATX_INO | STATX_UID | STATX_BTIME;

// The key of `path` in `dirfd` (flags: statx's), or of `fd` itself; the
// file system is looked up through `fd`, `at` or the directory of `name`
// in `at`.
paid_key key_of(int dirfd, const char *path, int flags, int fd, int at, const char *name) {
    paid_key k;
    struct statx sx;
    if (statx(dirfd, path, flags, kKeyMask, &sx) != 0 || !(sx.stx_mask & STATX_INO) || !S_ISREG(sx.stx_mode))
        return k;
    dev_t dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    bool btime = (sx.stx_mask & STATX_BTIME) && (sx.stx_btime.tv_sec != 0 || sx.stx_btime.tv_nsec != 0);
    union {
        struct file_handle fh;
        char room[sizeof(struct file_handle) + MAX_HANDLE_SZ];
    } h;
    h.fh.handle_bytes = MAX_HANDLE_SZ;
    int mount_id;
    if (name_to_handle_at(dirfd, path, &h.fh, &mount_id, flags & (AT_EMPTY_PATH | AT_SYMLINK_FOLLOW)) == 0) {
        k.handle.assign("H");
        k.handle.append(reinterpret_cast<const char *>(&h.fh.handle_type), sizeof h.fh.handle_type);
        k.handle.append(reinterpret_cast<const char *>(h.fh.f_handle), h.fh.handle_bytes);
    } else {
        // No handle: the inode number, with the birth time where there is
        // one; else the record is good only for the uid it names (a file
        // system with neither, as ramfs, whose inode numbers come from a
        // counter not reused before it wraps).
        uint64_t ino = sx.stx_ino;
        k.handle.assign(btime ? "I" : "N");
        k.handle.append(reinterpret_cast<const char *>(&ino), sizeof ino);
    }
    k.fs = fs_id_for(dev, fd, at, name);
    if (k.fs.empty()) {
        k.handle.clear();
        return k;
    }
    if (k.fs[0] == 'U') {
        // The identity a kernel without the UUID gave it.
        struct statfs sf;
        if ((fd >= 0 ? ::fstatfs(fd, &sf) : ::statfs(path, &sf)) == 0)
            k.fs_alt = "F" + std::string(reinterpret_cast<const char *>(&sf.f_fsid), sizeof sf.f_fsid);
    }
    if (btime) k.btime_ns = static_cast<int64_t>(sx.stx_btime.tv_sec) * 1000000000 + sx.stx_btime.tv_nsec;
    k.uid = sx.stx_uid;
    // The older build's name of the entry.
    char old[96];
    unsigned shard = static_cast<unsigned>(sx.stx_ino & 0xff);
    if (btime)
        snprintf(old, sizeof old, "%02x/%" PRIu64 ".%" PRId64 ".%" PRIu32, shard, static_cast<uint64_t>(sx.stx_ino),
                 static_cast<int64_t>(sx.stx_btime.tv_sec), static_cast<uint32_t>(sx.stx_btime.tv_nsec));
    else
        snprintf(old, sizeof old, "%02x/%" PRIu64 ".d%x.%x", shard, static_cast<uint64_t>(sx.stx_ino),
                 sx.stx_dev_major, sx.stx_dev_minor);
    k.legacy = old;
    k.by_device = !btime;
    return k;
}

// The older build's entry: fixed-length text, "u<uid> unpaid" or
// "u<uid> paid <bytes> <credits|->", blank-padded to 63 bytes and a line
// feed.
constexpr size_t kLegacySize = 64;

std::optional<uint64_t> number(const char *&p) {
    if (*p < '0' || *p > '9') return std::nullopt;
    char *end;
    errno = 0;
    unsigned long long v = strtoull(p, &end, 10);
    if (errno) return std::nullopt;
    p = end;
    return v;
}

bool parse_legacy(const char *buf, const paid_key& key, paid_entry& e) {
    const char *p = buf;
    if (*p++ != 'u') return false;
    std::optional<uint64_t> owner = number(p);
    if (!owner || (key.by_device && *owner != key.uid)) return false;
    if (!strncmp(p, " unpaid ", 8)) {
        e = paid_entry{true, 0, std::nullopt};
        return true;
    }
    if (strncmp(p, " paid ", 6)) return false;
    p += 6;
    std::optional<uint64_t> bytes = number(p);
    if (!bytes || *p++ != ' ') return false;
    e = paid_entry{false, *bytes, std::nullopt};
    if (*p == '-') return true;
    bool negative = *p == 'm' && ++p;
    std::optional<uint64_t> kb = number(p);
    if (!kb || *kb > static_cast<uint64_t>(INT64_MAX)) return false;
    e.credits_kb = negative ? -static_cast<int64_t>(*kb) : static_cast<int64_t>(*kb);
    return true;
}

int read_legacy(const paid_key& key, paid_entry& out) {
    char buf[kLegacySize + 1];
    ssize_t n;
    {
        root_section root;
        kv::unique_fd dir;
        if (int err = open_store_dir(dir)) return err;
        kv::unique_fd f(::openat(dir.get(), key.legacy.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!f.ok()) return errno;
        n = ::pread(f.get(), buf, kLegacySize, 0);
    }
    if (n < 0) return errno;
    buf[n > 0 ? n : 0] = '\0';
    if (n != static_cast<ssize_t>(kLegacySize) || buf[kLegacySize - 1] != '\n') return ENOENT;
    // An entry of another uid was left by an earlier file on this inode.
    return parse_legacy(buf, key, out) ? 0 : ENOENT;
}

void drop_legacy(const paid_key& key) {
    if (!conn.legacy || key.legacy.empty()) return;
    root_section root;
    kv::unique_fd dir;
    if (open_store_dir(dir) == 0) ::unlinkat(dir.get(), key.legacy.c_str(), 0);
}

} // namespace

paid_key paid_key_of(const char *path) { return key_of(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, -1, AT_FDCWD, path); }

paid_key paid_key_of(int fd) { return key_of(fd, "", AT_EMPTY_PATH, fd, -1, nullptr); }

paid_key paid_key_of(int fd, int dirfd, const char *name) { return key_of(fd, "", AT_EMPTY_PATH, fd, dirfd, name); }

namespace {

// Writes the row of `key`: SQLite's code.
int put_entry(const paid_key& key, const paid_entry& e) {
    bind_key(conn.put, key);
    sqlite3_bind_int64(conn.put, 4, key.uid);
    sqlite3_bind_int(conn.put, 5, e.unpaid ? 1 : 0);
    sqlite3_bind_int64(conn.put, 6, e.unpaid ? 0 : static_cast<int64_t>(e.bytes));
    if (!e.unpaid && e.credits_kb) sqlite3_bind_int64(conn.put, 7, *e.credits_kb);
    else sqlite3_bind_null(conn.put, 7);
    return run(conn.put);
}

// The entry under `key`: SQLite's code (SQLITE_ROW: found).
int select_entry(const paid_key& key, paid_entry& out) {
    bind_key(conn.get, key);
    int rc = sqlite3_step(conn.get);
    // One keyed by the inode alone names the uid of its file; another uid's
    // was left by an earlier file on the inode.
    if (rc == SQLITE_ROW && key.handle[0] == 'N' && sqlite3_column_int64(conn.get, 3) != key.uid) rc = SQLITE_DONE;
    if (rc == SQLITE_ROW) {
        out.unpaid = sqlite3_column_int(conn.get, 0) != 0;
        out.bytes = static_cast<uint64_t>(sqlite3_column_int64(conn.get, 1));
        out.credits_kb = sqlite3_column_type(conn.get, 2) == SQLITE_NULL
                             ? std::nullopt
                             : std::optional<int64_t>(sqlite3_column_int64(conn.get, 2));
        if (out.unpaid) out = paid_entry{true, 0, std::nullopt};
    }
    sqlite3_reset(conn.get);
    sqlite3_clear_bindings(conn.get);
    return rc;
}

} // namespace

int read_paid_entry(const paid_key& key, paid_entry& out, bool *from_legacy) {
    if (from_legacy) *from_legacy = false;
    if (!key.ok()) return ENOENT;
    if (int err = ready()) return err;
    int rc = select_entry(key, out);
    if (rc == SQLITE_DONE && !key.fs_alt.empty()) {
        // Recorded before the kernel gave the file system's UUID: carried
        // over to the key of today.
        paid_key old = key;
        old.fs = key.fs_alt;
        old.fs_alt.clear();
        rc = select_entry(old, out);
        if (rc == SQLITE_ROW && write_paid_entry(key, out) == 0) {
            old.legacy.clear();
            drop_paid_entry(old);
        }
    }
    if (rc == SQLITE_ROW) return 0;
    if (rc != SQLITE_DONE) return sqlite_errno(conn.db, rc);
    if (!conn.legacy || key.legacy.empty()) return ENOENT;
    int err = read_legacy(key, out);
    if (err == 0 && from_legacy) *from_legacy = true;
    return err;
}

int read_paid_entry(const paid_key& key, paid_entry& out) { return read_paid_entry(key, out, nullptr); }

int write_paid_entry(const paid_key& key, const paid_entry& e) {
    if (!key.ok()) return ENOENT;
    if (int err = ready()) return err;
    int rc = put_entry(key, e);
    if (rc != SQLITE_OK) return sqlite_errno(conn.db, rc);
    drop_legacy(key);
    return 0;
}

int write_paid_entries(const std::vector<std::pair<paid_key, paid_entry>>& entries) {
    if (int err = ready()) return err;
    int rc = sqlite3_exec(conn.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return sqlite_errno(conn.db, rc);
    for (const auto& [key, e] : entries) {
        if (!key.ok()) continue;
        rc = put_entry(key, e);
        if (rc != SQLITE_OK) break;
    }
    if (rc == SQLITE_OK) rc = sqlite3_exec(conn.db, "COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        int err = sqlite_errno(conn.db, rc);
        sqlite3_exec(conn.db, "ROLLBACK", nullptr, nullptr, nullptr);
        return err;
    }
    for (const auto& entry : entries) drop_legacy(entry.first);
    return 0;
}

int drop_paid_entry(const paid_key& key) {
    if (!key.ok()) return 0;
    if (int err = ready()) return err;
    bind_key(conn.del, key);
    int rc = run(conn.del);
    if (rc != SQLITE_OK) return sqlite_errno(conn.db, rc);
    drop_legacy(key);
    return 0;
}

sqlite3 *paid_store_db(int& err) {
    err = ready();
    return err ? nullptr : conn.db;
}

std::string paid_fs_identity(int fd) { return fs_identity_of(fd); }

bool paid_store_has_legacy() { return conn.db && conn.legacy; }

int drop_legacy_paid_entries() {
    root_section root;
    kv::unique_fd dir;
    if (int err = open_store_dir(dir)) return err;
    DIR *d = fdopendir(::dup(dir.get()));
    if (!d) return errno;
    int err = 0;
    while (struct dirent *e = readdir(d)) {
        if (strlen(e->d_name) != 2 || !isxdigit(static_cast<unsigned char>(e->d_name[0])) ||
            !isxdigit(static_cast<unsigned char>(e->d_name[1])))
            continue;
        kv::unique_fd s(::openat(dir.get(), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        DIR *sd = s.ok() ? fdopendir(s.get()) : nullptr;
        if (!sd) continue;
        s.release();
        while (struct dirent *f = readdir(sd))
            if (f->d_name[0] != '.' && ::unlinkat(dirfd(sd), f->d_name, 0) != 0 && errno != ENOENT) err = errno;
        closedir(sd);
        if (::unlinkat(dir.get(), e->d_name, AT_REMOVEDIR) != 0 && errno != ENOENT) err = errno;
    }
    closedir(d);
    if (err == 0) conn.legacy = false;
    return err;
}
