// SITE ONEL and the %ONEL directive: a new remark into the oneliner log, and
// the newest remarks rendered through the onel templates.
#include "site/onel.h"

#include "db/oneliners.h"
#include "process/config.h"
#include "process/strnames.h"
#include "process/sys/unique_fd.h"
#include "process/util.h"
#include "texts/cookie.h"
#include "texts/listing.h"
#include "wire/reply.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool oneliners_on() {
    acl_entry *cur = nullptr;
    acl_entry *e = getaclentry("oneliners", &cur);
    return e && e->arg[0];
}

} // namespace

int add_oneliner(char *text) {
    if (!oneliners_on()) {
        stringreply(200, str::oneliners_disabled, 0);
        return 1;
    }
    oneliner_rec rec = make_oneliner(text, static_cast<uint32_t>(time(nullptr)));
    bool written = oneliner_append(rec);
    // The command still gets its one final reply when the log is out of reach.
    if (!written) {
        perror_reply(550, "oneliners.log");
        return 1;
    }
    stringreply(200, strlen(text) > kRemarkMax ? str::oneliner_added_cut : str::oneliner_added, 0);
    return 0;
}

int show_oneliners(int code) {
    // A continuation line: the listing's caller closes the reply.
    if (!oneliners_on()) {
        stringreply(code, str::oneliners_disabled, 1);
        return 0;
    }
    kv::unique_fd fd(open(oneliners_path().c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) return 0;
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return 0;
    off_t want = static_cast<off_t>(oneliners_shown()) * static_cast<off_t>(sizeof(oneliner_rec));
    off_t at = st.st_size > want ? st.st_size - want : 0;
    const char *line = first_template_line("onel.body");
    cc.count = 0;
    oneliner_rec r;
    while (line && pread(fd.get(), &r, sizeof r, at) == static_cast<ssize_t>(sizeof r)) {
        at += static_cast<off_t>(sizeof r);
        ++cc.count;
        time_t t = r.timestamp;
        struct tm tm {};
        localtime_r(&t, &tm);
        set_cookie_slot(0, std::string(field(r.uname)).c_str());
        set_cookie_slot(1, std::string(field(r.gname)).c_str());
        set_cookie_slot(2, std::string(field(r.tagline)).c_str());
        snprintf(cc.s[3], sizeof cc.s[3], "%02d", tm.tm_mday);
        snprintf(cc.s[4], sizeof cc.s[4], "%02d", tm.tm_mon + 1);
        snprintf(cc.s[5], sizeof cc.s[5], "%04d", tm.tm_year + 1900);
        set_cookie_slot(6, printable(field(r.message)).c_str());
        send_template_row(code, line);
    }
    return cc.count;
}
