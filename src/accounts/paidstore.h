// The record of what each uploaded file was paid, kept by root under the
// datapath (<datapath>/paid): nothing a process with the file's uid can
// write (the file's bytes, mode, times, extended attributes) says what it
// was paid, and no capability beyond root's file access is needed.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <sys/types.h>

// What the store says of one file.
struct paid_entry {
    bool unpaid = false;               // it earned nothing
    uint64_t bytes = 0;                // else the bytes paid for it over all its uploads
    std::optional<int64_t> credits_kb; // and the credits they earned (none: its price where it lies)
};

// What names a file's record, all of it set by the kernel alone: the file
// system (its UUID, else the id statfs gives), the kernel's handle of the
// file (its inode number and generation, which a reused inode does not
// share), and its birth time where the file system keeps one. Where the
// file system gives no handle: its inode number and birth time; with
// neither, the inode number, and the record holds only for the uid it names.
struct paid_key {
    std::string fs;
    std::string fs_alt; // the identity statfs gives it, where fs is its UUID
    std::string handle;
    int64_t btime_ns = 0; // 0: none kept
    uid_t uid = 0;
    // The name an older build gave the file's entry (one file per record),
    // read until the site's records were carried over; by_device: the old
    // entry is good only when it names the file's uid.
    std::string legacy;
    bool by_device = false;
    bool ok() const { return !handle.empty(); }
};

// PURPOSE: the key of the file at `path` (links not followed) or open at `fd`.
paid_key paid_key_of(const char *path);
paid_key paid_key_of(int fd);
// The key of the file open at `fd` (O_PATH is enough) under the name `name`
// in `dirfd` (AT_FDCWD: a path), by which its file system is found.
paid_key paid_key_of(int fd, int dirfd, const char *name);

// The calls below return 0 or the errno of the failure. A write is synced
// before it returns.
// ENOENT: no entry.
int read_paid_entry(const paid_key& key, paid_entry& out);
// The same; *from_legacy tells whether the entry is one an older build left.
int read_paid_entry(const paid_key& key, paid_entry& out, bool *from_legacy);
int write_paid_entry(const paid_key& key, const paid_entry& e);
// 0 also when there was none.
int drop_paid_entry(const paid_key& key);
// PURPOSE: all of `entries` written in one synced commit, or none of them.
int write_paid_entries(const std::vector<std::pair<paid_key, paid_entry>>& entries);

// For the sweep (accounts/paidsweep.h).
struct sqlite3;
// PURPOSE: the process's connection to the store, opened on first use
//   (nullptr and err set when it cannot be).
sqlite3 *paid_store_db(int& err);
// The identity a key gives the file system of `fd` (no O_PATH descriptor);
// empty when it cannot be had.
std::string paid_fs_identity(int fd);
// Whether entries of an older build are left in the store's directory.
bool paid_store_has_legacy();
// Removes every entry an older build left. 0 or the errno of a failure.
int drop_legacy_paid_entries();
