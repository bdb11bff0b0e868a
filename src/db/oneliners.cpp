// The oneliner log of short public remarks. The log only grows; readers
// take the newest records from its end.
#include "db/oneliners.h"

#include "accounts/userrec.h"
#include "db/recordfile.h"
#include "process/config.h"
#include "process/globals.h"
#include "process/signals.h"
#include "process/sys/unique_fd.h"
#include "process/util.h"

#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

int oneliners_shown() {
    acl_entry *cur = nullptr;
    acl_entry *e = getaclentry("oneliners", &cur);
    if (!e || !e->arg[0]) return 0;
    int n = atoi(e->arg[0]);
    return n > 0 ? n : 0;
}

std::string oneliners_path() { return std::string(datapath) + "/logs/oneliners.log"; }

oneliner_rec make_oneliner(const char *text, uint32_t when) {
    oneliner_rec r{};
    set_field(r.uname, field(uf.name));
    set_field(r.gname, field(uf.groups[0]));
    set_field(r.tagline, field(uf.tagline));
    r.timestamp = when;
    // The remark may fill its field without a terminator; readers stop at 100.
    // A longer one is cut between two characters, so a remark in any
    // script is shown whole up to there.
    std::string_view all(text, strnlen(text, kRemarkMax + 1));
    size_t n = utf8_cut(all, kRemarkMax);
    memcpy(r.message, text, n);
    return r;
}

bool oneliner_append(const oneliner_rec &rec) {
    root_section root;
    return append_record_file(oneliners_path(), &rec, sizeof rec, "oneliners.log");
}
