// The group-file reader and writer: whatever a file holds, what the writer
// makes of it must read back to the very same text.
#include "accounts/groupfile.h"
#include "process/globals.h"
#include "process/util.h"
#include "scratch.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string dir;

void put(const std::string &text) {
    FILE *f = fopen((dir + "/groups/fz").c_str(), "w");
    if (!f) abort();
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    std::string tmpl = scratch_template("groupfile");
    if (!mkdtemp(tmpl.data())) abort();
    dir = tmpl;
    mkdir((dir + "/groups").c_str(), 0755);
    kv_strncpy(datapath, dir.c_str(), sizeof datapath);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    put(std::string(reinterpret_cast<const char *>(data), size));
    if (load_groupfile("fz") != 0) return 0;
    std::string once = format_groupfile(gf);
    put(once);
    if (load_groupfile("fz") != 0) abort(); // the writer made a file the reader refuses
    std::string twice = format_groupfile(gf);
    if (once != twice) {
        fprintf(stderr, "round trip changed the file:\n%s\n---\n%s\n", once.c_str(), twice.c_str());
        abort();
    }
    return 0;
}
