// The lister's line layouts (long, one per line, columns; block sizes,
// indicators, colours, download counts) on entries of any name, link target,
// mode, size, owner and time, as a hostile upload or a damaged file system
// can give them: every line ends in CR LF and carries no other line break
// and no control byte but tab and the escape of a colour.
#include "files/ls.h"
#include "files/ls_internal.h"
#include "process/globals.h"
#include "process/util.h"
#include "wire/reply.h"
#include "scratch.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

// Reads back all that was written to ls_fd: the file is emptied and rewound before each listing,
// so the current offset is its length, and pread from 0 leaves that offset where it is.
std::string output() {
    std::string out;
    off_t end = lseek(ls_fd, 0, SEEK_CUR);
    out.resize(static_cast<size_t>(end));
    if (pread(ls_fd, out.data(), out.size(), 0) != end) abort();
    return out;
}

// Splits the output at each line feed and aborts unless the byte just before it is a CR. A line
// feed at the start of a segment fails too, and so does output that ends without a line feed.
void check(const std::string &out) {
    size_t start = 0;
    while (start < out.size()) {
        size_t lf = out.find('\n', start);
        if (lf == std::string::npos || lf == start || out[lf - 1] != '\r') {
            fprintf(stderr, "a line without its CR LF at %zu\n", start);
            abort();
        }
        // Stops short of the CR at lf - 1, so tab, ESC and printable bytes are the only ones let
        // through, and DEL is refused.
        for (size_t i = start; i + 1 < lf; ++i) {
            unsigned char c = static_cast<unsigned char>(out[i]);
            if ((c < 0x20 && c != '\t' && c != 0x1b) || c == 0x7f) {
                fprintf(stderr, "control byte %02x in: %s\n", c, out.substr(start, lf - start).c_str());
                abort();
            }
        }
        start = lf + 1;
    }
}

} // namespace

// Two users, one with a long name, and two groups give the owner and group columns names to
// resolve. The listing goes to a memory file, so nothing reaches the disk or the fuzzer's output.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    std::string dir = scratch_template("ls");
    if (!mkdtemp(dir.data())) abort();
    std::string pw = dir + "/passwd", gr = dir + "/group";
    FILE *f = fopen(pw.c_str(), "w");
    if (!f) abort();
    fputs("anna:x:100:100:01-01-26:/site:/bin/false\naverylongusername:x:101:100:01-01-26:/site:/bin/false\n", f);
    fclose(f);
    f = fopen(gr.c_str(), "w");
    if (!f) abort();
    fputs("users:Users:100:0\nStaff:Staff:200:0\n", f);
    fclose(f);
    kv_strncpy(pwd_path, pw.c_str(), sizeof pwd_path);
    kv_strncpy(grp_path, gr.c_str(), sizeof grp_path);
    ls_fd = memfd_create("ls", 0);
    if (ls_fd < 0) abort();
    ls_poll_control = 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    lsi::listing l;
    lsi::options &o = l.o;
    // Picks one of three layouts from a value in 0..2.
    o.format = static_cast<lsi::layout>(in.ConsumeIntegralInRange(0, 2));
    o.blocks = in.ConsumeBool();
    o.numeric = in.ConsumeBool();
    o.no_group = in.ConsumeBool();
    o.indicators = in.ConsumeBool();
    o.colour = in.ConsumeBool();
    o.when = static_cast<lsi::which_time>(in.ConsumeIntegralInRange(0, 2));
    l.block_width = in.ConsumeIntegralInRange(4, 7);
    file_dl_count = in.ConsumeBool();
    // Between 0 and 40 entries, with names and link targets of up to 300 bytes each. Mode, size,
    // owner, times and block count take any value, and the link fields are filled even when
    // is_link is false. Once the input is used up, the provider hands out zeros and empty strings.
    std::vector<lsi::entry> entries(in.ConsumeIntegralInRange(0, 40));
    for (lsi::entry &e : entries) {
        e.name = in.ConsumeRandomLengthString(300);
        e.have_stat = in.ConsumeBool();
        e.st.st_mode = in.ConsumeIntegral<mode_t>();
        e.st.st_nlink = in.ConsumeIntegral<nlink_t>();
        e.st.st_uid = in.ConsumeIntegral<uid_t>();
        e.st.st_gid = in.ConsumeIntegral<gid_t>();
        e.st.st_size = in.ConsumeIntegral<off_t>();
        e.st.st_rdev = in.ConsumeIntegral<dev_t>();
        e.st.st_mtim.tv_sec = in.ConsumeIntegral<time_t>();
        e.st.st_ctim.tv_sec = in.ConsumeIntegral<time_t>();
        e.st.st_atim.tv_sec = in.ConsumeIntegral<time_t>();
        e.is_link = in.ConsumeBool();
        e.link = in.ConsumeRandomLengthString(300);
        e.link_mode = in.ConsumeIntegral<mode_t>();
        e.link_ok = in.ConsumeBool();
        e.blocks = in.ConsumeIntegral<uint64_t>();
    }
    // Truncated and rewound, so output() sees this input's listing only.
    if (ftruncate(ls_fd, 0) != 0 || lseek(ls_fd, 0, SEEK_SET) != 0) abort();
    ascii_sendoffset = 0;
    l.print(entries, "/site/dir");
    // Moves whatever the listing left in ascii_sendbuffer into ls_fd before it is read back.
    // Without this, the tail of the listing would escape the check.
    flush_write_buffer(ascii_sendbuffer, &ascii_sendoffset, ls_fd);
    check(output());
    return 0;
}
