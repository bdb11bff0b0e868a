// The nuke log. Appends add whole records at the end (a short write on a
// full disk is cut back off), and an unnuke rewrites records in place
// without a lock: other sessions only ever append or mark other records.
#include "db/nukelog.h"

#include "db/recordfile.h"
#include "db/records.h"
#include "process/append.h"
#include "process/globals.h"
#include "process/signals.h"
#include "process/sys/unique_fd.h"
#include "process/util.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Name fields and the reason may fill their whole width without a NUL; the
// readers bound every read by the width.
template <size_t N> void put_full(char (&dst)[N], std::string_view src) {
    size_t n = src.size() < N ? src.size() : N;
    for (size_t i = 0; i < N; ++i) dst[i] = i < n ? src[i] : 0;
}

uint32_t site_now() { return static_cast<uint32_t>(time(nullptr) + zonecorr); }

} // namespace

std::string nukelog_path() { return std::string(datapath) + "/logs/nukelog"; }

void nukelog_update(const char *nuker, const char *nukee, int multiplier, const char *directory,
                    const char *reason, float mib) {
    nukelog_rec r{};
    r.status = 0;
    r.time = site_now();
    put_full(r.dirname, directory);
    put_full(r.reason, reason);
    put_full(r.nuker, nuker);
    put_full(r.nukee, nukee);
    r.mult = static_cast<uint16_t>(multiplier);
    r.bytes = mib;
    char bytes[sizeof r];
    encode(r, bytes);

    root_section root;
    (void)append_record_file(nukelog_path(), bytes, sizeof bytes, "nukelog");
}

void nukelog_edit(const char *directory, const char *unnuker, const char *reason) {
    root_section root;
    kv::unique_fd fd(open_kept_file(nukelog_path(), O_RDWR, 0, "nukelog"));
    if (!fd.ok()) return;
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return;
    // Compare with the directory as a record stores it: cut to the field.
    std::string_view dir(directory);
    dir = dir.substr(0, sizeof(nukelog_rec::dirname));
    for (off_t i = st.st_size / static_cast<off_t>(sizeof(nukelog_rec)); i-- > 0;) {
        off_t at = i * static_cast<off_t>(sizeof(nukelog_rec));
        char bytes[sizeof(nukelog_rec)];
        if (pread(fd.get(), bytes, sizeof bytes, at) != static_cast<ssize_t>(sizeof bytes)) return;
        nukelog_rec r = decode_nukelog(bytes);
        if (field(r.dirname) != dir) continue;
        r.status = 1;
        put_full(r.unnuker, unnuker);
        put_full(r.reason, reason);
        r.time = site_now();
        encode(r, bytes);
        if (pwrite(fd.get(), bytes, sizeof bytes, at) != static_cast<ssize_t>(sizeof bytes)) return;
    }
}

