/*
 * Takes exclusive flocks on files in one lock directory that is kept open for the whole process in
 * s_dir. open_lock_dir makes the directory, checks it and opens it, and opens it again when the
 * datapath has changed. open_lock_file opens a lock file relative to that descriptor, as root.
 * file_lock holds such a file for a scope and releases it. For a transient kind, file_lock checks
 * after locking that the file it holds is still the one under its name, and its release removes
 * that name. lock_key_for_path turns any path into one flat file name for a key.
 */
#include "process/lockfile.h"

#include "process/globals.h"
#include "process/log.h"
#include "process/signals.h"
#include "process/timedlock.h"
#include "process/util.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The open lock directory. s_dir_path records the path it was opened as, so that a changed
// datapath makes open_lock_dir open it again.
kv::unique_fd s_dir;
std::string s_dir_path; // what s_dir was opened as

// Root for opening what only root can open; the waits happen outside it.
struct root_for_open {
    std::optional<root_section> section;
    root_for_open() {
        // Root is taken only when the process is not root already. The section ends with the
        // enclosing scope, so in open_lock_file it also covers the openat.
        if (geteuid() != 0) section.emplace();
    }
};

// A lock name cut to this many bytes keeps a hash of the whole.
constexpr size_t kKeyMax = 200;

} // namespace

bool lock_dir_open() { return s_dir.ok(); }

bool open_lock_dir() {
    std::string path = std::string(datapath) + "/" + kLockDirName;
    if (s_dir.ok() && path == s_dir_path) return true;
    // The old descriptor is dropped before any check, so a failure below leaves lock_dir_open
    // false.
    s_dir.reset();
    root_for_open root;
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        error_log("lock directory %s can't be made: %s", path.c_str(), strerror(errno));
        return false;
    }
    // With O_NOFOLLOW, a symlink in the directory's place fails here rather than being followed.
    kv::unique_fd dir(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!dir.ok() || fstat(dir.get(), &st) != 0) {
        error_log("lock directory %s can't be opened: %s", path.c_str(), strerror(errno));
        return false;
    }
    // Only a directory nobody else can enter keeps the locks out of other
    // hands: one of another owner could hold files anybody opens.
    if (st.st_uid != 0) {
        error_log("lock directory %s belongs to uid %u, not to root: no lock can be taken", path.c_str(),
                  static_cast<unsigned>(st.st_uid));
        return false;
    }
    // All permission bits count, setuid and sticky included: 0755 or 01700 is changed to 0700 and
    // logged.
    if ((st.st_mode & 07777) != 0700) {
        if (fchmod(dir.get(), 0700) != 0) {
            error_log("lock directory %s has mode %04o and can't be made 0700: no lock can be taken", path.c_str(),
                      static_cast<unsigned>(st.st_mode & 07777));
            return false;
        }
        error_log("lock directory %s had mode %04o: now 0700", path.c_str(), static_cast<unsigned>(st.st_mode & 07777));
    }
    s_dir = std::move(dir);
    s_dir_path = path;
    return true;
}

std::string lock_key_for_path(std::string_view path) {
    std::string key;
    for (unsigned char c : path) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
            c == '_') {
            key += static_cast<char>(c);
        } else {
            char hex[4];
            // Each escape is three characters plus the NUL, so it fits hex[4]. For example, "/a b"
            // becomes "%2Fa%20b".
            snprintf(hex, sizeof hex, "%%%02X", c);
            key += hex;
        }
    }
    // "." and ".." are names of their own in a directory.
    if (key.empty() || key == "." || key == "..") key = "%" + key;
    if (key.size() > kKeyMax) {
        uint64_t h = 1469598103934665603ULL; // FNV-1a
        for (unsigned char c : path) h = (h ^ c) * 1099511628211ULL;
        // This keeps 183 characters, then '~' and 16 hex digits, 200 in all. The hash covers the
        // raw path, so two long paths with the same start still differ.
        key = strprintf("%.*s~%016llx", static_cast<int>(kKeyMax - 17), key.c_str(), static_cast<unsigned long long>(h));
    }
    return key;
}

kv::unique_fd open_lock_file(std::string_view key) {
    if (!open_lock_dir()) {
        // The caller logs strerror(errno), so errno needs a value.
        errno = EACCES;
        return kv::unique_fd();
    }
    std::string name(key);
    root_for_open root;
    return kv::unique_fd(openat(s_dir.get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
}

file_lock::file_lock(std::string_view key, long ms, kind_t kind) : key_(key), kind_(kind) {
    // After five files that were each replaced while the lock was being taken, the constructor
    // gives up with held_ false.
    for (int attempt = 0; attempt < 5; ++attempt) {
        fd_ = open_lock_file(key);
        if (!fd_.ok()) {
            error_log("lock file %s can't be opened: %s", key_.c_str(), strerror(errno));
            return;
        }
        if (!flock_within(fd_.get(), ms)) {
            fd_.reset();
            return;
        }
        if (kind_ == kept) break;
        // Its last holder may have removed it after we opened it.
        struct stat held, named;
        // A transient holder removes the name while it still holds the flock. A waiter that opened
        // the old file then gets a lock on an unlinked inode, so inode and device are compared
        // with whatever the name is now.
        if (fstat(fd_.get(), &held) == 0 && fstatat(s_dir.get(), key_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            held.st_ino == named.st_ino && held.st_dev == named.st_dev)
            break;
        fd_.reset();
    }
    held_ = fd_.ok();
}

void file_lock::release() {
    // The name is removed before fd_.reset drops the flock. A waiter that wakes therefore finds
    // the name gone or already replaced.
    if (held_ && kind_ == transient && s_dir.ok()) {
        root_for_open root;
        (void)unlinkat(s_dir.get(), key_.c_str(), 0);
    }
    fd_.reset();
    held_ = false;
}
