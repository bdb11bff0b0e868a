// The record of what each uploaded file was paid, kept by root under the
// datapath (<datapath>/paid): nothing a process with the file's uid can
// write (the file's bytes, mode, times, extended attributes) says what it
// was paid, and no capability beyond root's file access is needed.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

// What the store says of one file.
struct paid_entry {
    bool unpaid = false;               // it earned nothing
    uint64_t bytes = 0;                // else the bytes paid for it over all its uploads
    std::optional<int64_t> credits_kb; // and the credits they earned (none: its price where it lies)
};

// Where a file's entry lies: named by its inode number and birth time,
// which no process can set, so a new file on a reused inode never meets the
// entry of the old one. Where the file system keeps no birth time, by the
// inode and the device; the entry then also names the owner's uid. An
// empty name: the file could not be looked at (or is no regular file).
struct paid_key {
    std::string name;
    uid_t uid = 0;
    bool by_device = false; // no birth time: the entry must name the uid too
    bool ok() const { return !name.empty(); }
};

// PURPOSE: the key of the file at `path` (links not followed) or open at `fd`.
paid_key paid_key_of(const char *path);
paid_key paid_key_of(int fd);

// The calls below return 0 or the errno of the failure. Each entry is one
// fixed-size record, rewritten in place: once a file has an entry, changing
// it needs no more room on the disk.
// ENOENT: no entry (or one left by an earlier owner of the inode).
int read_paid_entry(const paid_key& key, paid_entry& out);
int write_paid_entry(const paid_key& key, const paid_entry& e);
// 0 also when there was none.
int drop_paid_entry(const paid_key& key);
