// The upkeep of the paid-record store: a file removed by another program
// (a site's cleanup script, rm -rf of an old release) leaves its record
// behind, which the sweep finds by asking the kernel for the file itself.
#pragma once
#include <cstdint>

struct paid_sweep_counts {
    uint64_t checked = 0;     // records looked at
    uint64_t dropped = 0;     // their file is gone
    uint64_t not_mounted = 0; // kept: their file system is not mounted under the site
    uint64_t unchecked = 0;   // kept: no handle to ask by (a file system without one)
    uint64_t carried = 0;     // entries of the older one-file-per-record store carried over
};

// PURPOSE: drops the record of every file that is gone from the file
//   systems mounted at or under `root` (the site's root on the host; the
//   store lies at `datapath`, a path on the host too). Entries an older
//   build left are carried over first, for the files that still exist, by
//   a walk of the site. Needs root's CAP_DAC_READ_SEARCH (a file is opened
//   by its handle). 0 or the errno of the failure; a record that cannot be
//   decided on stays.
int sweep_paid_records(const char *root, paid_sweep_counts& counts);
