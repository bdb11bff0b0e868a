// The cookie formatter on template lines of any bytes: printf formats come
// from the site's texts, so a conversion that does not fit its value, a
// format without a conversion or with several, widths and precisions of any
// size must all stay inside the one rendered line.
#include "accounts/grouprec.h"
#include "accounts/userrec.h"
#include "process/config.h"
#include "process/globals.h"
#include "process/util.h"
#include "texts/cookie.h"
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

user_rec user;
group_rec group;
cookie_context slots;

void no_logout(int, const char *) {}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    int null = open("/dev/null", O_WRONLY);
    if (null < 0 || dup2(null, 1) < 0) abort();
    if (null != 1) close(null);
    std::string conf = scratch_template("cookie");
    int fd = mkstemp(conf.data());
    if (fd < 0) abort();
    std::string text = "email siteop@example.org\nsitename_long Fuzz[:space:]Site\nsitename_short FZ\n"
                       "max_users 20 5\ncreditcheck /free/* 0\ncreditcheck /* 5\nstat_section DEFAULT /*\n"
                       "stat_section MP3 /mp3/*\n";
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) abort();
    close(fd);
    if (!readacl(conf.c_str())) abort();
    unlink(conf.c_str());
    init_user(&user);
    set_field(user.name, "fuzzer");
    set_field(user.flags, "13ABC");
    set_field(user.tagline, "%s%n%[%s]Iu tagline");
    set_field(user.groups[0], "Staff");
    set_field(user.groups[1], "users");
    user.gadmin[0] = 1;
    add_mask(&user, "*@127.0.0.1", 0);
    add_mask(&user, "ident@*.example.org", 1);
    user.sections[0].credits = -5;
    user.sections[1].credits = INT64_MAX;
    user.sections[0].xfer[0].kbytes = UINT64_MAX;
    user.sections[0].xfer[0].files = UINT32_MAX;
    user.sections[0].ratio = 0;
    user.sections[1].ratio = -1;
    user.last_login = INT64_MIN;
    user.expires = INT64_MAX;
    group = group_rec{};
    set_field(group.name, "Staff");
    set_field(group.description, "%d %s %n");
    group.slots = -1;
    group.max_allotment_size = UINT64_MAX;
    slots.count = INT32_MAX;
    for (int i = 0; i < COOKIE_SLOTS; ++i) set_field(slots.s[i], std::string(i * 28, '%') + "x%s");
    kv_strncpy(currentdir, "/mp3/some%sdir", sizeof currentdir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 4096) return 0;
    // The first byte chooses whether a file status feeds the D cookie.
    struct stat st {};
    st.st_mtime = static_cast<time_t>(data[0]) << 56; // far out of range too
    std::string line(reinterpret_cast<const char *>(data) + 1, size - 1);
    cookie_context row = slots;
    cookie_env env{&user, &group, &row, data[0] & 1 ? "01-01-26" : nullptr, no_logout};
    char *out = new char[COOKIE_LINE_MAX];
    cookiefmt(env, 200, line.c_str(), out, data[0] & 2 ? &st : nullptr);
    if (!memchr(out, 0, COOKIE_LINE_MAX)) abort();
    delete[] out;
    return 0;
}
