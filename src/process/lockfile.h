// The locks the daemon takes to coordinate with itself: flocks on lock
// files in a directory only root can open (<datapath>/locks, 0700, owned by
// root), one file per thing guarded, named after it. The files they guard
// keep the modes their readers need, so every local account can open them
// and hold any lock it likes on them: no lock of ours is ever taken there.
#pragma once
#include "process/sys/unique_fd.h"

#include <string>
#include <string_view>

// The lock directory's name under the datapath.
inline constexpr const char *kLockDirName = "locks";

// Opens (and makes, when missing) <datapath>/locks for this process, as
// root. Until it is open no lock file can be had: the session's set-up
// opens it after the change of root, and before that only log lines are
// written (unlocked: each one is a single write). A directory that is not
// root's, or a link, is refused and logged; one that grants group or other
// bits loses them (logged). True when open.
bool open_lock_dir();
// Whether the lock directory is open.
bool lock_dir_open();

// A lock file's name for a path that names what it guards: the path with
// every byte but letters, digits, '.', '-' and '_' written as %XX; a long
// one is cut and keeps a hash of the whole.
std::string lock_key_for_path(std::string_view path);

// Opens the lock file `key` in the lock directory (made 0600 when missing),
// as root; the lock directory is opened first when it is not yet. An
// invalid descriptor (errno set) when it can't be had.
kv::unique_fd open_lock_file(std::string_view key);

// An exclusive flock on a lock file for a scope: taken within `ms`
// milliseconds (0: tried once), given up early when the session is asked to
// end. The lock goes with the descriptor, and with the process.
// A transient lock file (one per thing of many, such as a directory) is
// removed by its holder as it gives the lock back, and a taker that locked
// a file removed meanwhile tries the new one.
class file_lock {
public:
    enum kind_t { kept, transient };
    file_lock(std::string_view key, long ms, kind_t kind = kept);
    ~file_lock() { release(); }
    file_lock(file_lock &&o) noexcept : fd_(std::move(o.fd_)), key_(std::move(o.key_)), held_(o.held_), kind_(o.kind_) {
        o.held_ = false;
    }
    file_lock &operator=(file_lock &&) = delete;
    file_lock(const file_lock &) = delete;
    file_lock &operator=(const file_lock &) = delete;
    bool held() const { return held_; }
    // Gives the lock back now.
    void release();

private:
    kv::unique_fd fd_;
    std::string key_;
    bool held_ = false;
    kind_t kind_;
};
