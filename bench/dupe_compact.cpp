// One compaction of a site's dupefile, for bench/site_bench.py: the daemon
// compacts on about one upload in a thousand, at random, so a benchmark
// cannot wait for it.
//
//     dupe_compact <datapath> <days>
//
// keeps the records of the last <days> days, as an upload with that
// dupe_check window would.
#include "db/dupefile.h"
#include "process/globals.h"
#include "process/util.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <datapath> <days>\n", argv[0]);
        return 2;
    }
    kv_strncpy(datapath, argv[1], sizeof datapath);
    long days = std::strtol(argv[2], nullptr, 10);
    compact_dupefile(static_cast<int32_t>(time(nullptr) + zonecorr - days * 86400));
    return 0;
}
