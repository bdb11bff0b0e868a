// SITE ONEL and the %ONEL directive over the oneliner log. The log only
// grows; readers take the newest records from its end.
#include "site/oneliners.h"

#include "accounts/userrec.h"
#include "process/config.h"
#include "texts/cookie.h"
#include "process/globals.h"
#include "control/reply.h"
#include "process/signals.h"
#include "process/sys/unique_fd.h"
#include "process/util.h"
#include "texts/listing.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// The byte size of the record's message field: make_oneliner copies at most this many bytes of a
// remark, and add_oneliner compares the remark's length with it to tell whether it was cut.
constexpr size_t kRemarkMax = sizeof(oneliner_rec::message);
}

// Only the first `oneliners` line counts; atoi turns a non-numeric or negative argument into 0, so
// "15" shows 15 remarks while "abc" or "-3" shows none.
int oneliners_shown() {
    acl_entry *cur = nullptr;
    acl_entry *e = getaclentry("oneliners", &cur);
    if (!e || !e->arg[0]) return 0;
    int n = atoi(e->arg[0]);
    return n > 0 ? n : 0;
}

// On whenever the line has a first argument, even "0"; then show_oneliners starts reading at the
// file's end and sends no rows.
static bool oneliners_on() {
    acl_entry *cur = nullptr;
    acl_entry *e = getaclentry("oneliners", &cur);
    return e && e->arg[0];
}

std::string oneliners_path() { return std::string(datapath) + "/logs/oneliners.log"; }

// The record starts zeroed, so every field byte past the copied text is zero; name, first group
// and tagline come from the session user's record.
oneliner_rec make_oneliner(const char *text, int32_t when) {
    oneliner_rec r{};
    set_field(r.uname, field(uf.name));
    set_field(r.gname, field(uf.groups[0]));
    set_field(r.tagline, field(uf.tagline));
    r.timestamp = when;
    // The remark may fill its field without a terminator; readers stop at 100.
    size_t n = strnlen(text, kRemarkMax);
    memcpy(r.message, text, n);
    return r;
}

int add_oneliner(char *text) {
    if (!oneliners_on()) {
        stringreply(200, 573, 0);
        return 1;
    }
    // time() is narrowed to the record's 32-bit timestamp.
    oneliner_rec rec = make_oneliner(text, static_cast<int32_t>(time(nullptr)));
    bool written = false;
    {
        // Root rights last only for this block's open and write; the block closes the file before
        // any reply goes out.
        root_section root;
        // O_APPEND puts every record at the end even when sessions append at once; the write
        // counts only when all sizeof rec bytes went out.
        kv::unique_fd fd(open(oneliners_path().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
        if (fd.ok()) written = write(fd.get(), &rec, sizeof rec) == static_cast<ssize_t>(sizeof rec);
    }
    // The command still gets its one final reply when the log is out of reach.
    if (!written) {
        perror_reply(550, "oneliners.log");
        return 1;
    }
    stringreply(200, strlen(text) > kRemarkMax ? 576 : 577, 0);
    return 0;
}

int show_oneliners(int code) {
    // A continuation line: the listing's caller closes the reply.
    if (!oneliners_on()) {
        stringreply(code, 573, 1);
        return 0;
    }
    kv::unique_fd fd(open(oneliners_path().c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) return 0;
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return 0;
    // Starts at the last `shown` records: 10 stored with 3 shown starts at 7 * sizeof rec, and a
    // file of fewer records is read from 0.
    off_t want = static_cast<off_t>(oneliners_shown()) * static_cast<off_t>(sizeof(oneliner_rec));
    off_t at = st.st_size > want ? st.st_size - want : 0;
    // Without an onel.body line no row is read or sent.
    const char *line = first_template_line("onel.body");
    cc.count = 0;
    oneliner_rec r;
    // A short read at the end of the file ends the listing.
    while (line && pread(fd.get(), &r, sizeof r, at) == static_cast<ssize_t>(sizeof r)) {
        at += static_cast<off_t>(sizeof r);
        ++cc.count;
        time_t t = r.timestamp;
        struct tm tm {};
        localtime_r(&t, &tm);
        set_cookie_slot(0, std::string(field(r.uname)).c_str());
        set_cookie_slot(1, std::string(field(r.gname)).c_str());
        set_cookie_slot(2, std::string(field(r.tagline)).c_str());
        // Slots 3 to 5 carry the local day and month as two digits and the year as four.
        snprintf(cc.s[3], sizeof cc.s[3], "%02d", tm.tm_mday);
        snprintf(cc.s[4], sizeof cc.s[4], "%02d", tm.tm_mon + 1);
        snprintf(cc.s[5], sizeof cc.s[5], "%04d", tm.tm_year + 1900);
        set_cookie_slot(6, std::string(field(r.message)).c_str());
        send_template_row(code, line);
    }
    // The number of rows sent.
    return cc.count;
}
