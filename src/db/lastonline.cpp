// The last-online log: the path, which sessions are recorded, the activity
// letters of a record, and the append of one record.
#include "db/lastonline.h"

#include "db/recordfile.h"
#include "process/config.h"
#include "process/globals.h"
#include "process/signals.h"
#include "process/sys/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

// Only the first `lastonline` line counts, and a line without a first argument reads as off.
acl_entry *laston_line() {
    acl_entry *cur = nullptr;
    acl_entry *e = getaclentry("lastonline", &cur);
    return e && e->arg[0] ? e : nullptr;
}

std::string laston_path() { return std::string(datapath) + "/logs/laston.log"; }

// Writes exactly six characters and no NUL; up and nuked alone give "U----N".
void laston_letters(char out[6], bool up, bool down, bool lost, bool timeout, bool added, bool nuked) {
    const char letters[] = "UDLTAN";
    const bool on[6] = {up, down, lost, timeout, added, nuked};
    for (int i = 0; i < 6; ++i) out[i] = on[i] ? letters[i] : '-';
}

// A session that uploaded, downloaded, was added or was nuked is always recorded; otherwise mode 2
// drops it, and mode 1 drops it only when it timed out.
bool laston_records(int mode, const char stats[6], bool timed_out) {
    if (mode <= 0) return true;
    if (stats[0] != '-' || stats[1] != '-' || stats[4] != '-' || stats[5] != '-') return true;
    if (mode == 2) return false;
    if (mode == 1) return !timed_out;
    return true;
}

void laston_append(const laston_rec &r) {
    root_section root;
    (void)append_record_file(laston_path(), &r, sizeof r, "laston.log");
}
