// Per-owner totals of the current directory, shown after CWD into the
// directories named by `show_totals` lines.
#pragma once
#include <cstdint>

struct totals_row {
    char name[25];  // user name; empty: a free row
    char group[16];
    uint64_t bytes;
    int32_t files;
};

// Sort order of the rows: more bytes first, then more files. <0 when a goes
// first, >0 when b does, 0 when they tie.
int compare_totals(const totals_row& a, const totals_row& b);

// The owner totals of the current directory as continuation lines of code.
void show_bytes(int code, int max);
