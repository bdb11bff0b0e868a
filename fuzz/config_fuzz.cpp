// The configuration reader on any file: every line either becomes an entry
// within its limits or is passed over.
#include "process/config.h"
#include "scratch.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {
std::string path;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    std::string tmpl = scratch_template("config");
    int fd = mkstemp(tmpl.data());
    if (fd < 0) abort();
    close(fd);
    path = tmpl;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FILE *f = fopen(path.c_str(), "w");
    if (!f) abort();
    fwrite(data, 1, size, f);
    fclose(f);
    readacl(path.c_str());
    for (acl_entry *e = acl_head; e; e = e->next) {
        if (strnlen(e->key, sizeof e->key) == sizeof e->key) abort();
        for (char *a : e->arg)
            if (a) (void)strlen(a);
    }
    (void)get_from_acl_numeric("max_users", 0);
    cleanup_acl();
    return 0;
}
