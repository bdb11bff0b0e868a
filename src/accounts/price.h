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
// (nullopt) for a file that earned none of it, else the bytes paid for it.
// An upload is created incomplete (not 0644) and carrying the unpaid mark;
// once accepted and paid it is marked complete (0644) with the bytes paid
// for it over all its uploads (the paid mark). One the site kept without
// testing or paying it keeps the unpaid mark. A resume writes into a
// complete file: before its first byte the file gets the paid mark of what
// it held unless a mark says already what was paid, so a resume killed
// before it was settled leaves a file whose growth earned nothing. The
// marks are extended attributes that only root can set or see: the file's
// bytes and mode stay as every other program of the site expects them, and
// neither they nor a mark its uid can set change what it was paid. A file
// without marks (older than them, or where the file system keeps none)
// counts as paid whole when complete.
std::optional<uint64_t> paid_size(const char *path, const struct stat& st);
// The marks below return 0 or the errno of the failure; keeps_no_marks()
// tells a file system that keeps none (the file then counts by its mode).
// The file at `path` (or open at `fd`) earned nothing.
int mark_unpaid(const char *path);
int mark_unpaid(int fd);
// The file at `path` was paid `bytes` over all its uploads.
int mark_paid(const char *path, uint64_t bytes);
// The file at `path` goes back to no marks: complete, it counts as paid whole.
int drop_paid_marks(const char *path);
// A resume is about to write into the complete file open at `fd` (st its
// fstat): unless a mark says already what of it was paid, all it holds now
// was.
int hold_paid_size(int fd, const struct stat& st);
bool keeps_no_marks(int err);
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
