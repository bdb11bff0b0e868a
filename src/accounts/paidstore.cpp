// The record of what each uploaded file was paid, kept by root under the
// datapath.
#include "accounts/paidstore.h"

#include "process/globals.h"
#include "process/log.h"
#include "process/signals.h"
#include "process/sys/unique_fd.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// One entry: text of fixed length, padded with blanks, ending in a line
// feed: "u<uid> unpaid" or "u<uid> paid <bytes> <credits|->".
constexpr size_t kEntrySize = 64;

// The store's directory, open for the life of the process (it follows a
// change of the datapath). Root's alone: a directory found writable by
// anybody else, or not root's, is refused.
int store_dir() {
    static kv::unique_fd dir;
    static std::string opened_for;
    if (dir.ok() && opened_for == datapath) return dir.get();
    dir.reset();
    std::string path = std::string(datapath) + "/paid";
    kv::unique_fd d(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!d.ok() && errno == ENOENT) {
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return -1;
        d.reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!d.ok()) return -1;
    struct stat st;
    if (::fstat(d.get(), &st) != 0) return -1;
    if (st.st_uid != 0 || (st.st_mode & 022)) {
        error_log("Err: %s is not root's alone (owner %u, mode %o): no paid record is kept", path.c_str(),
                  static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777));
        errno = EPERM;
        return -1;
    }
    dir = std::move(d);
    opened_for = datapath;
    return dir.get();
}

paid_key key_from(int rc, const struct statx& sx) {
    paid_key k;
    if (rc != 0 || !(sx.stx_mask & STATX_INO) || !S_ISREG(sx.stx_mode)) return k;
    char name[96];
    unsigned shard = static_cast<unsigned>(sx.stx_ino & 0xff);
    if ((sx.stx_mask & STATX_BTIME) && (sx.stx_btime.tv_sec != 0 || sx.stx_btime.tv_nsec != 0))
        snprintf(name, sizeof name, "%02x/%" PRIu64 ".%" PRId64 ".%" PRIu32, shard, static_cast<uint64_t>(sx.stx_ino),
                 static_cast<int64_t>(sx.stx_btime.tv_sec), static_cast<uint32_t>(sx.stx_btime.tv_nsec));
    else {
        snprintf(name, sizeof name, "%02x/%" PRIu64 ".d%x.%x", shard, static_cast<uint64_t>(sx.stx_ino),
                 sx.stx_dev_major, sx.stx_dev_minor);
        k.by_device = true;
    }
    k.name = name;
    k.uid = sx.stx_uid;
    return k;
}

constexpr unsigned kKeyMask = STATX_TYPE | STATX_MODE | STATX_INO | STATX_UID | STATX_BTIME;

std::optional<uint64_t> number(const char *&p) {
    if (*p < '0' || *p > '9') return std::nullopt;
    char *end;
    errno = 0;
    unsigned long long v = strtoull(p, &end, 10);
    if (errno) return std::nullopt;
    p = end;
    return v;
}

// The entry in buf; one keyed without a birth time only when it names the
// file's uid.
bool parse(const char *buf, const paid_key& key, paid_entry& e) {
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

} // namespace

paid_key paid_key_of(const char *path) {
    struct statx sx;
    return key_from(statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, kKeyMask, &sx), sx);
}

paid_key paid_key_of(int fd) {
    struct statx sx;
    return key_from(statx(fd, "", AT_EMPTY_PATH, kKeyMask, &sx), sx);
}

int read_paid_entry(const paid_key& key, paid_entry& out) {
    if (!key.ok()) return ENOENT;
    char buf[kEntrySize + 1];
    ssize_t n;
    {
        root_section root;
        int dir = store_dir();
        if (dir < 0) return errno;
        kv::unique_fd f(::openat(dir, key.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!f.ok()) return errno;
        n = ::pread(f.get(), buf, kEntrySize, 0);
    }
    if (n < 0) return errno;
    buf[n > 0 ? n : 0] = '\0';
    if (n != static_cast<ssize_t>(kEntrySize) || buf[kEntrySize - 1] != '\n') return ENOENT;
    // An entry of another uid was left by an earlier file on this inode.
    return parse(buf, key, out) ? 0 : ENOENT;
}

int write_paid_entry(const paid_key& key, const paid_entry& e) {
    if (!key.ok()) return ENOENT;
    char buf[kEntrySize + 1];
    int len;
    if (e.unpaid)
        len = snprintf(buf, sizeof buf, "u%u unpaid ", static_cast<unsigned>(key.uid));
    else if (!e.credits_kb)
        len = snprintf(buf, sizeof buf, "u%u paid %" PRIu64 " - ", static_cast<unsigned>(key.uid), e.bytes);
    else
        len = snprintf(buf, sizeof buf, "u%u paid %" PRIu64 " %s%" PRIu64 " ", static_cast<unsigned>(key.uid),
                       e.bytes, *e.credits_kb < 0 ? "m" : "",
                       *e.credits_kb < 0 ? 0 - static_cast<uint64_t>(*e.credits_kb) : static_cast<uint64_t>(*e.credits_kb));
    if (len < 0 || static_cast<size_t>(len) >= kEntrySize) return EOVERFLOW;
    memset(buf + len, ' ', kEntrySize - len);
    buf[kEntrySize - 1] = '\n';
    root_section root;
    int dir = store_dir();
    if (dir < 0) return errno;
    kv::unique_fd f(::openat(dir, key.name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!f.ok() && errno == ENOENT) {
        std::string shard = key.name.substr(0, key.name.find('/'));
        if (::mkdirat(dir, shard.c_str(), 0700) != 0 && errno != EEXIST) return errno;
        f.reset(::openat(dir, key.name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    }
    if (!f.ok()) return errno;
    ssize_t n = ::pwrite(f.get(), buf, kEntrySize, 0);
    if (n < 0) return errno;
    return n == static_cast<ssize_t>(kEntrySize) ? 0 : EIO;
}

int drop_paid_entry(const paid_key& key) {
    if (!key.ok()) return 0;
    root_section root;
    int dir = store_dir();
    if (dir < 0) return errno;
    return ::unlinkat(dir, key.name.c_str(), 0) == 0 || errno == ENOENT ? 0 : errno;
}
