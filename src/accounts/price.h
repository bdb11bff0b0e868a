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

// What of the file at `path` (st its lstat) earned its price: nothing
// (nullopt) for a file that earned none of it, the bytes that were paid for
// one that grew in a resume not settled yet, else all of it. An upload is
// marked complete (0644) only once it was accepted and paid; an incomplete
// one (an upload cut off before it was settled) earned nothing, and nor did
// one the site kept complete without testing it, which carries the unpaid
// mark. A resume writes into a complete file: before its first byte the
// file is marked with what of it was paid, and the mark goes once the
// resume is accepted and paid, so a resume killed before it was settled
// leaves a file whose growth earned nothing. The marks are extended
// attributes: the file's bytes and mode stay as every other program of the
// site expects them. Where the file system keeps no such marks, a complete
// file counts as paid whole.
std::optional<uint64_t> paid_size(const char *path, const struct stat& st);
// Marks the complete file at `path` as kept without being paid.
void mark_unpaid(const char *path);
// The file at `path` was paid whole: its marks go.
void mark_paid(const char *path);
// A resume is about to write into the complete file open at `fd` (st its
// fstat): unless a mark says already what of it was paid, all it holds now
// was.
void hold_paid_size(int fd, const struct stat& st);
// The file open at `fd` is written anew: what it was paid for is no more.
void forget_paid_size(int fd);
// A copy of a file (a move across file systems) carries its marks along.
void copy_paid_marks(int from_fd, int to_fd);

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
