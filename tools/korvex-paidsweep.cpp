// Drops the paid records of files removed by other programs (a site's
// cleanup script): run as root from cron, once a day.
//
//     korvex-paidsweep [-r CONFIG]
//
// CONFIG is the site's configuration (default /etc/korvex.conf), which
// names its rootpath and datapath.
#include "accounts/paidsweep.h"
#include "process/config.h"
#include "process/globals.h"
#include "process/util.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

int main(int argc, char **argv) {
    const char *config = "/etc/korvex.conf";
    int opt;
    while ((opt = getopt(argc, argv, "r:")) != -1) {
        if (opt != 'r') {
            std::fprintf(stderr, "usage: %s [-r CONFIG]\n", argv[0]);
            return 2;
        }
        config = optarg;
    }
    if (readacl(config) != 1) {
        std::fprintf(stderr, "%s: cannot read the configuration %s\n", argv[0], config);
        return 1;
    }
    acl_entry *cur = nullptr;
    acl_entry *e = getaclentry("rootpath", &cur);
    std::string root = e && e->arg[0] ? e->arg[0] : KV_DEFAULT_ROOT;
    cur = nullptr;
    e = getaclentry("datapath", &cur);
    if (!e || !e->arg[0]) {
        std::fprintf(stderr, "%s: %s names no datapath\n", argv[0], config);
        return 1;
    }
    std::string data = (root == "/" ? "" : root) + e->arg[0];
    kv_strncpy(rootpath, root.c_str(), sizeof rootpath);
    kv_strncpy(datapath, data.c_str(), sizeof datapath);
    paid_sweep_counts c;
    int err = sweep_paid_records(root.c_str(), c);
    std::printf("%llu records checked, %llu dropped (their files are gone), %llu kept on file systems not mounted "
                "under %s, %llu kept unchecked, %llu carried over from the older store\n",
                static_cast<unsigned long long>(c.checked), static_cast<unsigned long long>(c.dropped),
                static_cast<unsigned long long>(c.not_mounted), root.c_str(),
                static_cast<unsigned long long>(c.unchecked), static_cast<unsigned long long>(c.carried));
    if (err) {
        std::fprintf(stderr, "%s: %s\n", argv[0], strerror(err));
        return 1;
    }
    return 0;
}
