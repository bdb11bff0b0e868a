// What user and group account files share: the lock file beside the file
// that holds the holder's pid, the whole-file read, the keyword-line walk and
// the rewrite through a temporary file renamed over the old one.
//
// `kind` names the file family in log lines ("userfile", "groupfile");
// `who` is what a forced unlock names ("anna", "group staff").
#pragma once
#include "accounts/userrec.h"
#include "accounts/usertext.h"
#include "process/sys/unique_fd.h"
#include "process/util.h"

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

// A lock that names no holder and is older than this is broken: no real
// read-modify-write takes so long. A lock whose holder lives is never broken.
constexpr long kLockStaleSeconds = 60;
// How long a command waits for a busy lock before it refuses.
constexpr long kLockWaitMs = 4000;
// How long what must not be lost (accounting, logins) waits for a holder
// that lives but does not run; past it the loss is logged with its amounts.
constexpr long kLockWaitLongMs = (kLockStaleSeconds + 5) * 1000;

// 0 when the lock is held afterwards, 1 when not (a live holder kept it
// through the wait, which ends before a pending alarm does). A waiter wakes as soon as the lock file goes. Only the
// lock of a holder that is gone is broken (or one naming no holder, when
// old); breaking it also removes the leftovers of killed rewriters.
int acct_lock(const std::string &lock, const char *who, long wait_ms = kLockWaitMs);
// 0 when the lock is free, ours, or was broken (holder gone); 1 when a live
// holder kept it through the whole wait.
int acct_wait_for_unlock(const std::string &lock, const char *who, long wait_ms = kLockWaitMs);
// Removes the lock when this process holds it.
void acct_unlock(const std::string &lock);
// Gives back every lock this process holds (a session that must wait for
// its client, or ends, holds none).
void acct_unlock_all();

// The whole file; 0 read, 1 failed. Open and status failures are logged as
// "Err: <Kind> for <name> could not be opened." / "... is bad.".
int acct_read(const std::string &path, const char *Kind, const char *name, std::string &text);
// Each line with its comment cut off: the keyword (first word) and the text
// after the keyword and one separator, blanks kept. With `only` given, lines
// of other keywords are passed over before anything is copied (the
// connect-time mask scan reads thousands of files for three keywords).
void acct_lines(const std::string &text,
                const std::function<void(const std::string &keyword, std::string &line, const std::string &rest)> &fn,
                std::initializer_list<std::string_view> only = {});

// The first `most` blank- or tab-separated words of a line, cut in place.
std::vector<char *> acct_words(std::string &line, size_t most);
// A keyword's text value into a record field: cut to the field, blanks trimmed.
template <size_t N> void acct_text(char (&dst)[N], const std::string &rest) {
    char buf[N];
    kv_strncpy(buf, rest.c_str(), sizeof buf);
    set_field(dst, trim(buf));
}

// Whether a write may make the file: only the commands that make an
// account (adding or renaming it) do; every other write is of a record
// read from a file that must still be there.
enum class acct_file { existing, anew };

// What a rewrite leaves for after the lock is given back: the new file's
// data pushed to the disk, and the replaced file let go (freeing its blocks
// may wait for the disk, a synchronous discard on some). Neither needs the
// lock, and other sessions waiting for it must not wait for the disk too.
// Done when the object goes, so it is declared before the lock is released.
class acct_rewrite_tail {
public:
    acct_rewrite_tail() = default;
    acct_rewrite_tail(const acct_rewrite_tail &) = delete;
    acct_rewrite_tail &operator=(const acct_rewrite_tail &) = delete;
    ~acct_rewrite_tail() { finish(); }
    void finish();
    // The write need not reach the disk: a figure that is rewritten soon,
    // and whose loss in a crash loses nothing the next write would keep.
    void skip_sync() { written_.reset(); }

private:
    friend int acct_rewrite(const std::string &, const std::string &, const char *, acct_rewrite_tail *, acct_file);
    kv::unique_fd written_, replaced_;
    std::string path_;
    const char *kind_ = "";
};

// Writes text over path through a temporary file renamed into place; keeps
// owner and mode (at least 0644; a new file is root's, 0644). Runs as root.
// 0 written, 1 not (the old file stays whole, the refusal logged): the
// writer must hold the lock "<path>.lock" itself, and still, for a file that
// exists; a file made anew is locked for its write. A file that is gone
// (removed or renamed, under its lock or not) is never made again by a
// write of an `existing` one. Without a tail the data is on the disk when
// it returns.
int acct_rewrite(const std::string &path, const std::string &text, const char *kind,
                 acct_rewrite_tail *tail = nullptr, acct_file file = acct_file::existing);
