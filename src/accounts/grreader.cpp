// Sequential reader of the site group file, with the caller's identity.
// Lines that are not groups (comments, blank or foreign lines) are passed
// over, so a comment never hides the groups after it.
#include "accounts/grreader.h"

#include "accounts/grp.h"
#include "process/globals.h"

namespace {

FILE *gr_stream;

} // namespace

int setgrent() {
    if (gr_stream) {
        if (fseek(gr_stream, 0, SEEK_SET) == 0) return 0;
        fclose(gr_stream);
        gr_stream = nullptr;
        return -1;
    }
    gr_stream = fopen(grp_path, "re");
    return gr_stream ? 0 : -1;
}

gr_entry *fgetgrent(FILE *stream) {
    std::string line;
    while (stream && fgetsx(stream, line))
        if (gr_entry *e = sgetgrent(line.c_str())) return e;
    return nullptr;
}

gr_entry *getgroupid(int gid) {
    if (setgrent() != 0) return nullptr;
    while (gr_entry *e = fgetgrent(gr_stream))
        if (e->gr_gid == gid) return e;
    return nullptr;
}
