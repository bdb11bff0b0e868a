// What a file is worth to its owner where it lies, and the saturating
// arithmetic every change of credits and counters goes through.
#pragma once
#include "accounts/userrec.h"

#include <cstdint>
#include <ctime>
#include <optional>
#include <sys/stat.h>

// Where a file lies decides what it is worth, and always by its owner's
// rights: who uploads, moves, deletes or nukes it changes nothing.
struct file_price {
    int section;        // stat section
    int credit_section; // credit section
    bool stats;         // counted in the upload statistics (no nostats line)
    int ratio;          // the ratio it is paid at (0 and a leech earn nothing)
    int64_t credits_kb; // credits `bytes` earn there
};

// PURPOSE: the price of `bytes` of a file of `owner` at `path`: the stat and
//   credit sections of the path, the owner's nostats and creditcheck lines,
//   and the owner's ratio of the section.
file_price price_for_owner(const user_rec& owner, const char *path, uint64_t bytes);

// What a file earned: the bytes paid for it over all its uploads (what the
// upload counters hold of it) and the credits they earned, when known.
struct paid_mark {
    uint64_t bytes = 0;
    std::optional<int64_t> credits_kb; // none: it earned its price where it lies (p.credits_kb)
    int64_t credits(const file_price& p) const { return credits_kb.value_or(p.credits_kb); }
};

// PURPOSE: what the file at `path` (st its lstat) earned: nothing (nullopt)
//   for a file that earned none of it, else its paid mark. This is the one
//   answer for every price: DELE's and an overwrite's take-back, the
//   dirlog's bytes, a move's repricing, a nuke's penalty and counters.
// An upload is recorded as unpaid before its first byte and, once accepted
// and paid, as paid for its bytes and the credits they earned (the paid
// mark); one the site kept without paying it stays unpaid. A resume first
// records what the file held as paid, unless its record says already what
// was paid, so a resume killed before it was settled leaves a file whose
// growth earned nothing. The record is root's (accounts/paidstore.h): the
// file's bytes, mode and extended attributes, which its uid can change, say
// nothing of what it was paid. A file without a record (older than the
// records, or put there by another program) counts by the trusted marks an
// older build kept on it where they can be read, else as paid whole at its
// price when complete (0644), and as nothing when not.
std::optional<paid_mark> paid_mark_of(const char *path, const struct stat& st);
// The bytes of paid_mark_of().
std::optional<uint64_t> paid_size(const char *path, const struct stat& st);

// Recording what a file earned follows one rule: nothing is received that
// cannot be recorded, and nothing is recorded that was not paid.
// Before the first byte of an upload: a new or overwritten file open at
// `fd` earned nothing; a resumed one (st its fstat) keeps what its record
// says it was paid, else all it holds now was paid. 0 or the errno of the
// failure: an upload whose record cannot be written is refused.
int mark_unpaid(int fd);
int hold_paid_size(int fd, const struct stat& st);
// After the payment was booked (or a move repriced it): the file at `path`
// earned `m`. The entry rewrites the one made before the first byte, so it
// needs no new room; should it still fail, the file loses its record
// (logged) and counts, complete, as paid whole.
void mark_paid(const char *path, const paid_mark& m);
// While one lives, mark_paid() gathers its records, and they go to the
// store in one synced commit when it ends (should that fail, each on its
// own as above): a move of many files costs one sync, not one each.
class paid_marks_batch {
public:
    paid_marks_batch();
    ~paid_marks_batch();
    paid_marks_batch(const paid_marks_batch&) = delete;
    paid_marks_batch& operator=(const paid_marks_batch&) = delete;
};
// A copy of a file (a move across file systems) carries its record along;
// 0 or the errno of the failure (the copy is then not kept).
int copy_paid_marks(int from_fd, int to_fd);
// A name of the file held open at `fd` (O_PATH is enough) was removed: its
// record goes once the file has no name left. Asked of the file held, never
// of a name, so neither another name of it nor a file swapped in under the
// removed name loses its record.
void forget_paid(int fd);
// unlinkat(dirfd, name, 0) (AT_FDCWD: name is a path), the file's record
// going with its last name. unlinkat's result.
int unlink_paid(int dirfd, const char *name);

// Credits in KB that `bytes` earn at `ratio`: ratio * bytes / 1024, held
// inside the range of the credit field.
int64_t upload_credit_kb(int ratio, uint64_t bytes);
// credits + kb, held inside the range of the credit field.
int64_t add_credits(int64_t credits, int64_t kb);
uint64_t add_u64(uint64_t a, uint64_t b);
uint64_t sub_u64(uint64_t a, uint64_t b);
uint32_t add_u32(uint32_t a, uint32_t b);
uint32_t sub_u32(uint32_t a, uint32_t b);
uint64_t mul_u64(uint64_t a, uint64_t b);

// A new upload (or the growth of a resumed one) counted into the upload
// counters of stat section s, all periods: its kilobytes and seconds, and
// one file when it is new.
void add_upload_count(user_rec& u, int s, uint64_t kb, uint64_t seconds, bool new_file);
// One file's count moved from stat section `from` to `to` (-1: none, as for
// a deletion or a nostats place) in the counters of the periods its time
// `when` (site time) falls in: its kilobytes, and its share of the seconds
// (the counter's average per file).
void move_upload_count(user_rec& u, int from, int to, uint64_t kb, time_t when);
