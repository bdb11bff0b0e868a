// Downloads (RETR): the chain of checks, the credit test, the send loops and
// the download accounting.
#pragma once
#include <cstddef>
#include <cstdint>

extern int usemmap;      // 1 allowed, 2 running, 0 never again this session

// The RETR handler: 1 when refused before the transfer, else 0.
int retrieve(const char *name);
// The download accounting of the bytes sent (also run at logout during a download).
void substract_creds();
// Positions an open file at restart_point: TYPE A counts each LF of the file
// as two characters (the CR it has on the wire). false with errno set.
bool restart_seek(int file);

// --- pure helpers (unit tested) -------------------------------------------

// Kilobytes of credit a download needs: what is left after REST, in whole KB.
int64_t credits_needed_kb(int64_t size, int64_t restart);
// Kilobytes charged for bytes sent under a creditloss multiplier (1: none).
uint64_t download_cost_kb(uint64_t bytes, long mult);

// The creditloss line that applies to a path.
struct creditloss_rule {
    bool applies;    // a line's glob matched and its rights allow it
    long mult;       // MULT
    bool leech_no;   // LEECH is "no"
};
creditloss_rule find_creditloss(const char *path);

