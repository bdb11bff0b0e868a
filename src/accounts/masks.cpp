// IP and ident masks of the user records.
#include "accounts/masks.h"

#include "accounts/rights.h"
#include "accounts/userlock.h"
#include "accounts/userrec.h"
#include "process/config.h"
#include "process/globals.h"
#include "process/log.h"
#include "process/util.h"
#include "process/wildcard.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <string>
#include <strings.h>
#include <sys/stat.h>

namespace {

// Ident pattern and host pattern of a mask (split at the last "@").
struct mask_parts {
    std::string ident;
    std::string host;
};

// The parts as written, whether idents are asked for or not.
mask_parts written_parts(std::string_view mask, size_t at) {
    return {std::string(mask.substr(0, std::min<size_t>(at, 94))), std::string(mask.substr(at + 1, 94))};
}

mask_parts split_mask(std::string_view mask) {
    size_t at = mask.rfind('@');
    // With idents off, or no "@", every ident matches "*" and the host pattern is what follows the
    // last "@", or the whole mask.
    if (!get_ident || at == std::string_view::npos)
        return {"*", std::string(at == std::string_view::npos ? mask : mask.substr(at + 1))};
    return written_parts(mask, at);
}

// Host patterns compare in lower case; a pattern ending in "." covers the
// whole network below it.
std::string host_pattern(std::string host) {
    for (char &c : host) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    // "10.1." becomes "10.1.*".
    if (!host.empty() && host.back() == '.') host += '*';
    return host;
}

// Verdict of a list file: 1 admitted, -1 denied, 0 no line matched.
int check_list_file(const char *path, const char *ip, const char *ident) {
    // The file is closed on every return path.
    std::unique_ptr<FILE, int (*)(FILE *)> f(fopen(path, "re"), fclose);
    if (!f) return 0;
    char *buf = nullptr;
    size_t cap = 0;
    int verdict = 0;
    // The first matching line decides; the lines after it are not read.
    while (!verdict && getline(&buf, &cap, f.get()) >= 0) {
        // Only the first 99 characters of a line count; a "#" starts a comment, and trailing
        // blanks are dropped.
        std::string line(buf, strnlen(buf, 99));
        size_t cut = line.find_first_of("\n#");
        if (cut != std::string::npos) line.resize(cut);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
        int line_verdict = 1;
        if (!line.empty() && line[0] == '!') {
            line.erase(0, 1);
            line_verdict = -1;
        }
        if (line.empty()) continue;
        mask_parts p = split_mask(line);
        if (match(ident, p.ident.c_str()) && match(ip, host_pattern(p.host).c_str())) verdict = line_verdict;
    }
    free(buf);
    return verdict;
}

} // namespace

int ipatoi(const char *part) {
    if (!part || !*part) return -1;
    bool wild = false;
    long value = 0;
    for (const char *p = part; *p; ++p) {
        if (strchr("*[]?-", *p)) wild = true;
        else if (*p >= '0' && *p <= '9') value = value > 255 ? value : value * 10 + (*p - '0');
        else return -1;
    }
    // Any wildcard character makes the part a wildcard even with digits around it: "1[0-5]" gives
    // -2.
    if (wild) return -2;
    return value > 255 ? -1 : static_cast<int>(value);
}

int check_num_ip(const char *pattern) {
    char copy[256];
    kv_strncpy(copy, pattern ? pattern : "", sizeof copy);
    char *save = nullptr;
    int wild = 0, parts = 0;
    for (char *part = strtok_r(copy, ".", &save); part; part = parts < 3 ? strtok_r(nullptr, ".", &save) : nullptr) {
        int v = ipatoi(part);
        if (v == -1) return -1;
        wild += v == -2;
        if (++parts == 3) {
            // The fourth part is the whole rest: a further dot makes it no address.
            if (!save || !*save) break;
            int last = ipatoi(save);
            if (last == -1) return -1;
            // "10.0.*.*" gives parts 10, 0 and * with one wildcard; the last "*" adds another: 2 *
            // 10 + 4 = 24.
            return (wild + (last == -2)) * 10 + 4;
        }
    }
    // "10.0.0" breaks after three parts and returns 3; an empty pattern returns 0.
    return parts ? wild * 10 + parts : 0;
}

int check_ip(const char *mask, int *is_hostname) {
    int dummy;
    if (!is_hostname) is_hostname = &dummy;
    *is_hostname = 0;
    char copy[95];
    kv_strncpy(copy, mask ? mask : "", sizeof copy);
    char *at = strrchr(copy, '@');
    // 2 for no "@" or an empty ident; 3 for nothing after "@".
    if (!at || at == copy) return 2;
    if (!at[1]) return 3;
    *at = 0;
    const char *ident = copy;
    int c = check_num_ip(at + 1);
    // Not numeric (-1) or no part (0) is taken as a host name.
    if (c < 1) *is_hostname = 1;
    int parts = c > 0 ? c % 10 : 0;
    // 24 gives 4 parts, of which 2 are literal.
    int literal = c > 0 ? parts - c / 10 : 0;
    int r = 1;
    acl_entry *cursor = nullptr;
    while (acl_entry *e = getaclentry("secure_ip", &cursor)) {
        // Each secure_ip entry needs four arguments: arg 0 is the least number of parts and of
        // literal parts, arg 1 allows host names when 1 or more, and arg 2 asks for a literal
        // ident. The first short entry ends the list.
        if (!e->arg[0] || !e->arg[1] || !e->arg[2] || !e->arg[3]) break;
        // Entries that do not apply to this session are skipped.
        if (!access_allowed("secure_ip", 3, e)) continue;
        int min = atoi(e->arg[0]), hosts = atoi(e->arg[1]), literal_ident = atoi(e->arg[2]);
        if (c > 0) {
            // With min 3, "*@10.0.*.*" (2 literal parts) is refused by this entry with 6; a later
            // entry may still accept.
            if (min > parts || min > literal) {
                r = 6;
                continue;
            }
        } else {
            r = 5;
            if (hosts < 1) continue;
        }
        if (literal_ident == 0) return 1;
        // An ident pattern that does not match the fixed probe text counts as literal enough. One
        // that does, such as "*", is refused by this entry with 4.
        if (!match("AbCdEfGhIHgFeDcBa", ident)) return 1;
        r = 4;
    }
    // The verdict of the last entry that applied, or 1 with none.
    return r;
}

int mask_covers(const char *outer, int outer_is_host, const char *inner, int inner_is_host) {
    if (strcmp(outer, inner) == 0) return 1;
    // A host-name mask and an address mask are matched against different
    // texts; a list file is no pattern at all.
    if (outer_is_host != inner_is_host || outer[0] == '!' || inner[0] == '!') return 0;
    std::string_view o(outer), i(inner);
    size_t o_at = o.rfind('@'), i_at = i.rfind('@');
    if (o_at == std::string_view::npos || i_at == std::string_view::npos) return 0;
    // Idents count as written: whether they are asked for can change.
    mask_parts op = written_parts(o, o_at), ip = written_parts(i, i_at);
    // The host patterns go through host_pattern first, so "10.1." and "10.1.*" compare alike.
    return glob_covers(op.ident.c_str(), ip.ident.c_str()) &&
           glob_covers(host_pattern(op.host).c_str(), host_pattern(ip.host).c_str());
}

int check_user_ip_list(const char *host, const char *ip, const char *ident) {
    if (!host) host = "";
    if (!ip) ip = "";
    if (!ident) ident = "";
    if (!ug.masks) return 0;
    // A first mask starting with "!" names a list file. A non-zero verdict from it decides;
    // otherwise the ordinary masks still run.
    if (ug.masks->mask[0] == '!') {
        int v = check_list_file(ug.masks->mask + 1, ip, ident);
        if (v) return v;
    }
    std::string lhost = host_pattern(host);
    for (const mask_node *m = ug.masks; m; m = m->next) {
        if (!m->mask[0]) continue;
        mask_parts p = split_mask(field(m->mask));
        if (!match(ident, p.ident.c_str())) continue;
        // Host-name masks are matched against the client's lower-case host name, the others
        // against its address.
        if (match(m->is_hostname ? lhost.c_str() : ip, host_pattern(p.host).c_str())) return 1;
    }
    return 0;
}

int validip(const char *host, const char *ip, const char *ident) {
    std::string dir = std::string(datapath) + "/users";
    std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(dir.c_str()), closedir);
    if (!d) return 0;
    while (struct dirent *de = readdir(d.get())) {
        // The directory entry tells a regular file without a stat; a link
        // counts as what it points at.
        if (de->d_type != DT_REG) {
            struct stat st;
            std::string path = dir + "/" + de->d_name;
            if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        }
        size_t len = strlen(de->d_name);
        if (len > 5 && strcasecmp(de->d_name + len - 5, ".lock") == 0) {
            kv_log(1, "korvex.log", "Matched: %s, Crop: %s, .lock", de->d_name, de->d_name + len - 5);
            continue;
        }
        // A name the record cannot hold would load some other file.
        if (len >= sizeof ug.name) continue;
        if (load_user_masks(de->d_name)) continue;
        // The first user whose masks admit the client ends the scan; a denying list file only
        // moves on to the next user.
        if (check_user_ip_list(host, ip, ident) > 0) return 1;
    }
    return 0;
}

int get_user_ip(const char *text, char *out, size_t outsize) {
    int digits = 0;
    int n = 0;
    while (text[digits] >= '0' && text[digits] <= '9') {
        // The number stops growing at 100000, so long digit runs cannot overflow.
        if (n < 100000) n = n * 10 + (text[digits] - '0');
        ++digits;
    }
    if (outsize) out[0] = 0;
    const mask_node *m = uf.masks;
    for (int i = 0; m && i < n; ++i) m = m->next;
    if (m && outsize) snprintf(out, outsize, "%s%s", m->is_hostname ? "(DNS)" : "", m->mask);
    // "2x" selects the third mask (index 2) and returns 0; text without digits selects the first
    // and returns -1. A missing mask leaves out empty.
    return digits - 1;
}
