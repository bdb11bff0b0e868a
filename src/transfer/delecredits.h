// What a file gives back when it goes (DELE, an overwrite) and what a move
// changes: its owner's counters and credits follow the file, priced by the
// owner's rights where it lies (accounts/price.h), and only for a file that
// earned its price.
#pragma once
#include "accounts/owner.h"
#include "accounts/price.h"

#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

// What a take-back did, for the command to reply with.
struct take_back {
    owner_result result = owner_result::skipped;
    std::string owner;
    int ratio = 0;          // the ratio it is priced at now
    uint64_t bytes = 0;     // what of the file was paid for
    int64_t credits_kb = 0; // the credits taken back: what it earned
};

// PURPOSE: take a deleted (or overwritten) upload at `path` back from its
//   owner's statistics and credits, through the owner's lock that `owner`
//   holds (the file is gone under it, so no other settlement of the file
//   can come between). What goes back is what the file was paid for and
//   what that earned (`paid`, from paid_mark_of() while it was there),
//   never more: nothing for a file that never earned its price. Failures
//   go to error.log with what was to be taken back.
take_back take_back_upload(owner_account& owner, const std::string& path, const struct stat& st,
                           const std::optional<paid_mark>& paid);

// A regular file that a move (RNTO) took from `from` to `to`: its status,
// and what of it was paid for (paid_mark_of() where it was).
struct moved_upload {
    std::string from, to;
    struct stat st;
    std::optional<paid_mark> paid;
};

// The owners' locks a move holds from before its rename until its files
// are repriced, so that their DELEs, moves and uploads wait for it.
class move_locks {
public:
    // Locks the owners of the complete (0644) files at or below `path`
    // (links neither followed nor counted), in name order. False, with
    // every lock given back, when one of them cannot be had.
    bool take(const std::string& path);
    void release() { held_.clear(); }
    // Reprices each moved file for its owner (locking an owner whose file
    // arrived after the locks were taken) and records what it earns now;
    // the locks are released.
    void reprice(const std::vector<moved_upload>& moved);

private:
    std::vector<owner_account> held_;
};

// PURPOSE: the files that earned their price, at `to` and below, with the
//   place under `from` each came from.
void collect_moved(const std::string& from, const std::string& to, std::vector<moved_upload>& out);
