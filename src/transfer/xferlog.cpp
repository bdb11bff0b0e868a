/*
 * Records a finished transfer and closes its 226 reply. xferlog_write gathers the session's
 * globals into xferlog_fields, xferlog_format turns them into one space-separated line, and the
 * line is appended to logs/xferlog; paths in that line need xferlog_path first, since a blank
 * would shift the fields. check_crc reads the calc_crc configuration line to decide whether an
 * upload's CRC is computed, and update_crc folds data into a running CRC using tables built on
 * first use. show_stats sends the status lines and then zeroes the byte counters in the slot and
 * in xfer, so the transfer's numbers must be used before it runs.
 */
#include "transfer/xferlog.h"

#include "accounts/rights.h"
#include "accounts/userrec.h"
#include "db/msgbox.h"
#include "process/append.h"
#include "process/config.h"
#include "process/freespace.h"
#include "process/globals.h"
#include "process/log.h"
#include "process/signals.h"
#include "process/strnames.h"
#include "process/sys/unique_fd.h"
#include "process/util.h"
#include "process/wildcard.h"
#include "session/access.h"
#include "session/online.h"
#include "texts/cookie_store.h"
#include "transfer/xferslot.h"
#include "wire/reply.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

// Only ever set to 1 here, so a passed test is kept for the rest of the session.
int icandositestat;

std::string xferlog_format(const xferlog_fields& f) {
    // Both a null and an empty group become "ftp", so the line always has a group field.
    const char *group = f.group && *f.group ? f.group : "ftp";
    // Host and ident user become the word "disabled", but the authenticated flag is still written
    // as 0 or 1.
    if (f.hide_identity)
        return strprintf("%.24s %ld disabled %llu %s %c _ %c r %s %s %d disabled\n", f.when, f.seconds,
                         static_cast<unsigned long long>(f.bytes), f.path, f.type, f.direction, f.user,
                         group, f.authenticated);
    // When authenticated is 0, "*" takes the place of the ident user, so the field is never empty.
    return strprintf("%.24s %ld %s %llu %s %c _ %c r %s %s %d %s\n", f.when, f.seconds, f.host,
                     static_cast<unsigned long long>(f.bytes), f.path, f.type, f.direction, f.user, group,
                     f.authenticated, f.authenticated ? f.authuser : "*");
}

std::string xferlog_path(const char *path, char replacement) {
    std::string s(path);
    for (char& c : s) {
        unsigned char u = static_cast<unsigned char>(c);
        // Bytes up to the space and DEL are replaced, while bytes from 0x80 upward pass through.
        // For example, "a b\tc" with '_' becomes "a_b_c".
        if (u <= ' ' || u == 0x7f) c = replacement;
    }
    return s;
}

void xferlog_write(double seconds, uint64_t bytes, const char *path, char direction) {
    // The buffer is larger than the 26 bytes ctime_r needs; the format's %.24s drops its trailing
    // newline.
    time_t now = time(nullptr) + zonecorr;
    char when[32];
    ctime_r(&now, when);
    xferlog_fields f{};
    f.when = when;
    // Truncated toward zero: 2.9 seconds are logged as 2.
    f.seconds = static_cast<long>(seconds);
    f.host = remotehost;
    f.bytes = bytes;
    f.path = path;
    f.type = type == TYPE_A ? 'a' : 'b';
    f.direction = direction;
    // Local strings keep the c_str pointers in f valid until xferlog_format has copied them.
    std::string user(field(uf.name)), group(field(uf.groups[0]));
    f.user = user.c_str();
    f.group = group.c_str();
    f.authenticated = authenticated ? 1 : 0;
    f.authuser = authuser;
    f.hide_identity = loglogins != 0;
    std::string line = xferlog_format(f);
    std::string file = std::string(datapath) + "/logs/xferlog";
    root_section root;
    // An unopenable log never fails a transfer; outside tools parse xferlog
    // by lines, so a line cut short is taken back off.
    if (!append_to_file(file, line, 0, 0644, "xferlog"))
        error_log("Failed to append xferlog! Check permissions. Missed logdata.");
}

int check_crc(const char *path) {
    // A resumed upload's stream does not start at byte 0, so its CRC would not be the file's.
    if (xfer.restart_point) return 0;
    acl_entry *cur = nullptr;
    acl_entry *e = getaclentry("calc_crc", &cur);
    if (!e) return 0;
    const char *base = strrchr(path, '/');
    base = base ? base + 1 : path;
    // At most 50 arguments; the loop stops at the first missing one.
    for (int i = 0; i < 50 && acl_arg(e, i); ++i) {
        const char *a = acl_arg(e, i);
        // An argument starting with '/' is compared with the whole path, any other is matched
        // against the base name; "*.zip" matches "/a/x.zip" through its base "x.zip".
        if (*a == '/' ? compare(a, path, 1) : match(base, a)) return 1;
    }
    return 0;
}

// CRC-32 eight bytes at a time: table k holds the CRC of a byte followed by
// k zero bytes, so one step folds a whole 64-bit word. A byte at a time runs
// well below the speed of an upload.
static const uint32_t (*crc_tables())[256] {
    static uint32_t t[8][256];
    static bool ready;
    if (!ready) {
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[0][n] = c;
        }
        for (uint32_t n = 0; n < 256; ++n)
            for (int k = 1; k < 8; ++k) t[k][n] = t[0][t[k - 1][n] & 0xFF] ^ (t[k - 1][n] >> 8);
        ready = true;
    }
    return t;
}

uint32_t update_crc(uint32_t crc, const void *buf, size_t len) {
    // A null or empty buffer returns crc unchanged, so calls chain over any split of the data.
    if (!buf || !len) return crc;
    const uint32_t (*t)[256] = crc_tables();
    const unsigned char *p = static_cast<const unsigned char *>(buf);
    for (; len >= 8; len -= 8, p += 8) {
        // The first four bytes are combined little-endian whatever the host order; byte 0 is
        // furthest from the word's end, so it uses t[7].
        uint32_t lo = crc ^ (static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                             static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
        crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
              t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    }
    // The last zero to seven bytes, one at a time.
    for (; len; --len, ++p) crc = t[0][(crc ^ *p) & 0xFF] ^ (crc >> 8);
    return crc;
}

double elapsed_tenths(const struct timeval& start, const struct timeval& end) {
    // Microseconds are cut to tenths before subtracting: 10.95 s to 11.02 s gives 110 - 109 = 1
    // tenth, that is 0.1. A zero or negative difference also gives 0.1.
    long long t = (static_cast<long long>(end.tv_sec) * 10 + end.tv_usec / 100000) -
                  (static_cast<long long>(start.tv_sec) * 10 + start.tv_usec / 100000);
    return t < 1 ? 0.1 : static_cast<double>(t) / 10.0;
}

static const char statline_ratio[] =
    "!e[!G>>!g%[%.1f]IGMB!e][!G<<!g%[%.1f]IJMB!e][!GCredits:!g%[%.1f]IcMB!e]"
    "[!GSpeed:!g%[%.2f]AK/s!e][!GFree:!g%[%.0f]FMB!e]!0";
static const char statline_leech[] =
    "!e[!G>>!g%[%.1f]IGMB!e][!G<<!g%[%.1f]IJMB!e][!GU!gnlimited!e]"
    "[!GSpeed:!g%[%.2f]AK/s!e][!GFree:!g%[%.0f]FMB!e]!0";

void show_stats(int continued) {
    if (msg_waiting(1)) stringreply(226, str::messages_waiting, 1);
    // A denied session returns here, before the counters are zeroed.
    if (!icandositestat) {
        if (!has_access("-stat", 1, 0, nullptr)) {
            stringreply(226, str::transfer_complete, 0);
            return;
        }
        icandositestat = 1;
    }
    get_free_space(nullptr);
    char out[1024];
    template_line *cur = nullptr;
    const char *line = getacookie("statline.txt", &cur);
    // The store keeps "Can't read statline.txt" for a site without the
    // file; such a site gets the built-in status line instead.
    template_line *probe = cur;
    // The probe copy looks one line ahead without moving cur; only a file whose single line is the
    // placeholder counts as missing.
    if (line && !strcmp(line, "Can't read statline.txt") && !getacookie("statline.txt", &probe)) line = nullptr;
    if (line) {
        // One line is read ahead so the last one goes out with reply, unless the caller continues.
        while (line) {
            const char *next = getacookie("statline.txt", &cur);
            cookiefmt(226, line, out, nullptr);
            if (next || continued) lreply(226, "%s!0", out);
            else reply(226, "%s!0", out);
            line = next;
        }
    } else {
        // -1 means the section inherits section 0's ratio; 0 picks the line without credits.
        int ratio = uf.sections[get_section(slot_currentdir())].ratio;
        if (ratio == -1) ratio = uf.sections[0].ratio;
        cookiefmt(226, ratio ? statline_ratio : statline_leech, out, nullptr);
        if (continued) lreply(226, "%s", out);
        else reply(226, "%s", out);
    }
    slot_zero_bytes();
    xfer.byte_count = 0;
}
