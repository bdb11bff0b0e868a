// The file-name glob on patterns of any bytes, over a small home with a link
// that leads out of it: the expansion stays within its limits, ends soon,
// and never names what lies outside the home (the name of the file out
// there appears in no pattern unless the fuzzer types it whole).
#include "files/glob.h"
#include "process/globals.h"
#include "process/util.h"
#include "scratch.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char *kOutside = "q7zv3kx9.sfv";

void touch(const std::string &p) {
    int fd = open(p.c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd < 0) abort();
    close(fd);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    std::string tmpl = scratch_template("glob");
    if (!mkdtemp(tmpl.data())) abort();
    std::string top = tmpl, h = top + "/home";
    for (const char *d : {"", "/incoming", "/rel1", "/rel2", "/.dots", "/rel1/sub"})
        mkdir((h + d).c_str(), 0755);
    mkdir((top + "/outside").c_str(), 0755);
    for (const char *f : {"/a.nfo", "/b.nfo", "/rel1/x.sfv", "/rel2/y.sfv", "/.dots/.hidden", "/a{b}", "/c[1]",
                          "/rel1/sub/deep.txt"})
        touch(h + f);
    touch(top + "/outside/" + kOutside);
    if (symlink((top + "/outside").c_str(), (h + "/out").c_str()) != 0) abort();
    if (symlink("../outside", (h + "/rel2/up").c_str()) != 0) abort();
    kv_strncpy(home, h.c_str(), sizeof home);
    kv_strncpy(currentdir, h.c_str(), sizeof currentdir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 600) return 0;
    std::string pattern(reinterpret_cast<const char *>(data), size);
    pattern.resize(strnlen(pattern.c_str(), pattern.size()));
    auto got = ftpglob(pattern.c_str());
    if (!got) return 0;
    size_t bytes = 0;
    for (const std::string &name : *got) {
        bytes += name.size() + 1;
        if (name.find(kOutside) != std::string::npos && pattern.find(kOutside) == std::string::npos) {
            fprintf(stderr, "\"%s\" named a file outside the home: %s\n", pattern.c_str(), name.c_str());
            abort();
        }
    }
    if (bytes > static_cast<size_t>(kGlobArgMax) + kGlobPathMax) abort();
    return 0;
}
