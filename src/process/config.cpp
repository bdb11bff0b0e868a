/*
 * Reads the site configuration into one linked list of keyword entries in file order, and answers
 * lookups by key. Each file is read whole into a buffer kept in acl_buffers and cut into tokens in
 * place. Include lines recurse, ifip blocks keep or skip lines by remoteip, and each kept line
 * becomes a calloc'd entry. Lookups walk the list with getaclentry and a cursor; reloadconfig
 * keeps a new list only if config_unfit passes it.
 */
#include "process/config.h"

#include "process/globals.h"
#include "process/log.h"
#include "process/wildcard.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// The tail lets each entry join in O(1), so the lines of an included file land where its include
// line stands.
acl_entry *acl_head;
static acl_entry *acl_tail;
// Entries point into the text of the files read; the text lives as long as
// the process.
static std::vector<std::unique_ptr<char[]>> acl_buffers;
// Filled while parsing; emptied by cleanup_acl and at the start of each reload.
static std::vector<acl_unknown_key> unknown_keys;
// Set on each failure, an include's too, and never cleared, so it names the last failure.
static std::string read_failure;

namespace {

// Every key some part of the daemon looks up. Rights of site commands are
// keys of their own ("-adduser", "custom-rules"), named by the commands.
constexpr const char *known_keys[] = {
    "active_addr", "active_addr6", "active_ports", "alias", "allow_fxp", "ascii_downloads", "banned_users",
    "banner", "botscript_path", "bouncer_ip", "calc_crc", "cdpath", "CIPHERS_FOR_CTRL", "CIPHERS_FOR_DATA",
    "CIPHERS_FOR_DIR", "color_mode", "creditcheck", "creditloss", "cscript", "datapath", "delete", "deleteown",
    "denydatauncrypted", "denydiruncrypted", "dir_names", "dirlog", "disable_logintime_update", "dl_incomplete",
    "dl_sendfile", "download", "DSA_CERT_FILE", "dupe_check", "email", "empty_nuke", "file_dl_count",
    "file_names", "filemove", "free_space", "freefile", "goodbye_msg", "grp_path", "hidden_files", "hideinwho",
    "hideuser", "idle_commands", "ignore_type", "ipc_key", "ipc_key_dirlog", "ipv6", "ipv6_rfc_response",
    "lastonline", "login_prompt", "lslong", "makedir", "master", "max_gstats", "max_sitecmd_lines", "max_users",
    "max_ustats", "min_homedir", "mmap_amount", "msgpath", "multiplier_max", "newsfile", "nodupecheck",
    "noretrieve", "nostats", "nuke", "nukedir_style", "oneliners", "overwrite", "pasv_addr", "pasv_addr6",
    "pasv_ports", "path-filter", "post_check", "pre_check", "pre_del_check", "pre_dir_check", "privgroup",
    "privpath", "pwd_path", "reload_config", "rename", "renameown", "requests", "resume", "rootpath",
    "RSA_CERT_FILE", "secure_ip", "secure_pass", "show_diz", "show_totals", "shutdown", "sim_xfers", "site_cmd",
    "sitename_long", "sitename_short", "speed_limit", "stat_section", "tagline", "timezone", "TLS_FTPS",
    "total_users", "ul_buffered_force", "upload", "use_dir_size", "userrejectinsecure", "userrejectsecure",
    "valid_ip", "welcome_msg", "xdupe",
};

// Compares at most ACL_KEY_LEN characters, in any case, like key_equal. Keys starting with '-' or
// "custom-" pass without the table.
bool key_known(const char *key) {
    if (key[0] == '-' || strncasecmp(key, "custom-", 7) == 0) return true;
    for (const char *k : known_keys)
        if (strncasecmp(key, k, ACL_KEY_LEN) == 0) return true;
    return false;
}

// Only space and tab part tokens, so the CR of a CR LF line stays at the end of its last token.
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// "[:space:]" -> " ", then "[:hash:]" -> "#", in place. A changed argument
// is cut to 400 characters.
void expand_arg(char *a) {
    // Replacing in place works because each pattern is longer than its result, so writing never
    // overtakes reading: "a[:space:]b[:hash:]" becomes "a b#".
    bool changed = false;
    auto replace_all = [&](const char *from, char to) {
        size_t flen = std::strlen(from);
        char *r = a, *w = a;
        while (*r) {
            if (std::strncmp(r, from, flen) == 0) {
                *w++ = to;
                r += flen;
                changed = true;
            } else {
                *w++ = *r++;
            }
        }
        *w = 0;
    };
    replace_all("[:space:]", ' ');
    replace_all("[:hash:]", '#');
    // Only changed arguments are cut; an untouched one of 450 characters stays whole.
    if (changed && std::strlen(a) > 400) a[400] = 0;
}

void append_entry(acl_entry *e) {
    if (acl_tail) acl_tail->next = e;
    else acl_head = e;
    acl_tail = e;
}

int readacl_depth(const char *path, int depth);

enum class block { none, in_if, in_else };

// Cuts the buffer (size bytes, a NUL after them) into lines and tokens and
// stores the entries. Lines are found by length, not as C strings: a NUL
// byte inside the file ends its own line only (logged), and never hides the
// lines after it, which may hold refusals the site relies on.
void parse_buffer(char *buf, size_t size, const char *path, int depth) {
    bool skipping = false;
    block state = block::none;
    char *end = buf + size;
    int lineno = 0;
    for (char *line = buf, *next; line < end; line = next) {
        char *nl = static_cast<char *>(std::memchr(line, '\n', static_cast<size_t>(end - line)));
        char *stop = nl ? nl : end;
        *stop = 0;
        next = stop + 1;
        ++lineno;
        // A C string shorter than the span means there is a NUL inside the line; the bytes after
        // it are dropped.
        if (std::strlen(line) < static_cast<size_t>(stop - line))
            error_log("NUL byte in config file %s line %d: the rest of that line is ignored", path,
                   lineno);

        if (*line == '#') continue;
        char *hash = std::strchr(line, '#');
        // Only the first '#' is looked at. In a\#b #c that '#' is escaped, so nothing is cut and
        // the backslash stays in the token.
        if (hash && !(hash > line && hash[-1] == '\\')) *hash = 0;

        // Up to ACL_MAX_ARGS + 1 tokens are kept, the key and 50 arguments. A further one sets
        // too_many, and the rest of the line stays unsplit.
        char *tok[ACL_MAX_ARGS + 2];
        int ntok = 0;
        bool too_many = false;
        char *p = line;
        for (;;) {
            while (is_blank(*p)) ++p;
            if (!*p) break;
            if (ntok == ACL_MAX_ARGS + 1) { too_many = true; break; }
            tok[ntok++] = p;
            while (*p && !is_blank(*p)) ++p;
            if (*p) *p++ = 0;
        }
        if (ntok == 0) continue;
        const char *key = tok[0];

        if (strcasecmp(key, "include") == 0) {
            // Nesting stops past ACL_MAX_INCLUDE_DEPTH levels below the top file. A failed include
            // is logged, and the next line is read.
            if (ntok < 2) error_log("Missing filename for `include' in config file");
            else if (depth + 1 > ACL_MAX_INCLUDE_DEPTH)
                error_log("Too many nested includes (>%d) in config file: %s",
                       ACL_MAX_INCLUDE_DEPTH, tok[1]);
            else if (!readacl_depth(tok[1], depth + 1))
                error_log("Error including file %s in config file", tok[1]);
        } else if (strcasecmp(key, "ifip") == 0) {
            // Blocks do not nest: an ifip met while skipping changes nothing. Otherwise, lines are
            // kept only if some argument matches remoteip.
            if (!skipping) {
                bool hit = false;
                for (int i = 1; i < ntok && !hit; ++i) hit = match(remoteip, tok[i]);
                skipping = !hit;
                state = block::in_if;
            }
        } else if (strcasecmp(key, "elseip") == 0) {
            // Traced: a missed ifip sets skipping and elseip clears it; a hit leaves it clear and
            // elseip sets it. An elseip with no ifip before it skips up to endifip.
            if (!skipping) skipping = true;
            else if (state == block::in_if) skipping = false;
            state = block::in_else;
        } else if (strcasecmp(key, "endifip") == 0) {
            skipping = false;
            state = block::none;
        } else if (!skipping) {
            if (too_many)
                error_log("Too many args (>%d) in config file: %s %s %s %s %s ...",
                       ACL_MAX_ARGS - 1, key, tok[1], tok[2], tok[3], tok[4]);
            // calloc zeroes the entry, so next and the unused argument slots are null and the key
            // stays terminated.
            auto *e = static_cast<acl_entry *>(std::calloc(1, sizeof(acl_entry)));
            if (!e) return;
            if (!key_known(key)) unknown_keys.push_back({path, lineno, key});
            // A key longer than 20 characters is cut to 20, and the zeroed bytes after them end
            // it.
            std::strncpy(e->key, key, ACL_KEY_LEN);
            for (int i = 1; i < ntok && i <= ACL_MAX_ARGS; ++i) {
                expand_arg(tok[i]);
                e->arg[i - 1] = tok[i];
            }
            append_entry(e);
        }
    }
}

// Returns 1 once the text is parsed. Returns 0, with read_failure set, when the file cannot be
// opened, sized, allocated or read, or when it is empty.
int readacl_depth(const char *path, int depth) {
    // O_NONBLOCK: a FIFO must not hold the process at its open; with no
    // size it then fails like an empty file. Regular files ignore the flag.
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        read_failure = strerror(errno);
        error_log("cannot open config file: %s", strerror(errno));
        return 0;
    }
    struct stat st;
    if (fstat(fd, &st) < 0) {
        read_failure = strerror(errno);
        error_log("cannot fstat config file: %s", strerror(errno));
        ::close(fd);
        return 0;
    }
    // st_size fixes how much is read. A file that shrinks meanwhile is parsed up to where the
    // reads stopped; bytes added later are not read.
    size_t size = static_cast<size_t>(st.st_size);
    std::unique_ptr<char[]> buf(new (std::nothrow) char[size + 1]);
    if (!buf) {
        read_failure = "out of memory";
        error_log("could not malloc aclbuf (%lu bytes)", static_cast<unsigned long>(size + 1));
        ::close(fd);
        return 0;
    }
    size_t got = 0;
    while (got < size) {
        ssize_t n = ::read(fd, buf.get() + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            read_failure = strerror(errno);
            error_log("error reading config file: %s", strerror(errno));
            ::close(fd);
            return 0;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (got == 0) {
        read_failure = "the file is empty";
        return 0;
    }
    buf[got] = 0;
    char *text = buf.get();
    // Moving the unique_ptr leaves the block in place, so the entries' pointers into text stay
    // valid.
    acl_buffers.push_back(std::move(buf));
    parse_buffer(text, got, path, depth);
    return 1;
}

bool key_equal(const char *stored, const char *asked) {
    return strncasecmp(stored, asked, ACL_KEY_LEN) == 0;
}

} // namespace

int readacl(const char *path) { return readacl_depth(path, 0); }

const std::string &readacl_failure() { return read_failure; }

const std::vector<acl_unknown_key> &acl_unknown_keys() { return unknown_keys; }

unsigned acl_generation;

static void free_entries(acl_entry *e) {
    while (e) {
        acl_entry *n = e->next;
        std::free(e);
        e = n;
    }
}

void cleanup_acl() {
    ++acl_generation;
    free_entries(acl_head);
    acl_head = acl_tail = nullptr;
    unknown_keys.clear();
}

acl_entry *getaclentry(const char *key, acl_entry **cursor) {
    // A null cursor starts at the head; otherwise the search starts after the entry it holds. The
    // result, null at the end, goes back into the cursor, so repeated calls walk every line of the
    // key.
    acl_entry *e = *cursor ? (*cursor)->next : acl_head;
    for (; e; e = e->next)
        if (key_equal(e->key, key)) break;
    *cursor = e;
    return e;
}

char *get_from_acl(const char *key, const char *def) {
    acl_entry *cur = nullptr;
    acl_entry *e = getaclentry(key, &cur);
    const char *v = (e && e->arg[0]) ? e->arg[0] : def;
    return v ? strdup(v) : nullptr;
}

long get_from_acl_numeric(const char *key, long def) {
    acl_entry *cur = nullptr;
    acl_entry *e = getaclentry(key, &cur);
    // A line that is present beats def even when its value is not a number: "abc" gives 0 and
    // "12k" gives 12.
    if (e && e->arg[0]) return std::strtol(e->arg[0], nullptr, 10);
    return def;
}

std::string acl_value(const char *key, const std::string& def) {
    acl_entry *cur = nullptr;
    acl_entry *e = getaclentry(key, &cur);
    return (e && e->arg[0]) ? std::string(e->arg[0]) : def;
}

namespace {

// One scan over the stat_section lines; `need_third` also ends the scan at
// a line without its credit argument.
struct section_hit {
    int index = -1;
    const char *name = "DEFAULT";
    bool credit_yes = false;
};

// Every line scanned counts toward the index, matched or not, and a later match replaces an
// earlier one. The path is tested with a slash appended, "/site/a" as "/site/a/". The scan stops
// at the first line lacking a needed argument.
section_hit scan_sections(const char *path, bool need_name, bool need_third) {
    std::string with_slash(path);
    with_slash += '/';
    section_hit hit;
    acl_entry *cur = nullptr;
    int idx = 0;
    while (acl_entry *e = getaclentry("stat_section", &cur)) {
        if ((need_name && !e->arg[0]) || !e->arg[1] || (need_third && !e->arg[2])) break;
        if (statsection_match(e->arg[1], with_slash.c_str())) {
            hit.index = idx;
            hit.name = e->arg[0] ? e->arg[0] : hit.name;
            hit.credit_yes = e->arg[2] && strcasecmp(e->arg[2], "yes") == 0;
        }
        ++idx;
    }
    return hit;
}

} // namespace

// Indices from 10 up fold to 0, as does no match.
int get_section(const char *path) {
    section_hit h = scan_sections(path, true, false);
    return (h.index < 0 || h.index >= 10) ? 0 : h.index;
}

// The name is copied whatever the index: the matching line's name, or "DEFAULT", cut to namesize -
// 1 characters.
int get_sect_name(const char *path, char *name, size_t namesize) {
    section_hit h = scan_sections(path, false, false);
    if (name && namesize) {
        std::strncpy(name, h.name, namesize - 1);
        name[namesize - 1] = 0;
    }
    return (h.index < 0 || h.index >= 10) ? 0 : h.index;
}

int get_credit_section(const char *path) {
    section_hit h = scan_sections(path, true, true);
    // Nonzero only when the last match has "yes", in any case, as its third argument.
    return (h.index >= 0 && h.index <= 9 && h.credit_yes) ? h.index : 0;
}

int count_stat_sections() {
    int n = 0;
    acl_entry *cur = nullptr;
    while (acl_entry *e = getaclentry("stat_section", &cur)) {
        if (!e->arg[0] || !e->arg[1]) break;
        ++n;
    }
    return n;
}

// Returns 0 when name equals, whole and case-sensitive, an argument of a noretrieve line that
// comes before the first line without one; otherwise 1.
int check_noretrieve(const char *name) {
    acl_entry *cur = nullptr;
    while (acl_entry *e = getaclentry("noretrieve", &cur)) {
        if (!e->arg[0]) break;
        for (int i = 0; i < ACL_MAX_ARGS && e->arg[i] && *e->arg[i]; ++i)
            if (std::strcmp(e->arg[i], name) == 0) return 0;
    }
    return 1;
}

volatile sig_atomic_t config_reload_pending;

void reload_config_if_pending() {
    // The flag is cleared before reloading, so a SIGHUP during the reload sets it again and brings
    // one more reload later.
    if (!config_reload_pending) return;
    config_reload_pending = 0;
    reloadconfig();
}

namespace {

bool has_value(const char *key) {
    acl_entry *cur = nullptr;
    acl_entry *e = getaclentry(key, &cur);
    return e && e->arg[0];
}

} // namespace

const char *config_unfit() {
    // The first failing check names the reason. An eleventh complete stat_section line fails, but
    // lines after a broken one do not count.
    if (!acl_head) return "nothing in it was read as a setting";
    if (!has_value("rootpath")) return "it names no rootpath";
    if (!has_value("datapath")) return "it names no datapath";
    if (count_stat_sections() > 10) return "it has too many stat_sections";
    return nullptr;
}

void reloadconfig() {
    acl_entry *cur = nullptr;
    acl_entry *e = getaclentry("reload_config", &cur);
    if (!e || !e->arg[0]) return;
    std::string file = e->arg[0];
    // The new file is read beside the configuration in force, which is
    // dropped only once the new one would pass the checks of a start: a
    // file being written, cut short or replaced by junk must not open
    // what it no longer closes (a privpath, a rights line).
    acl_entry *old_head = acl_head, *old_tail = acl_tail;
    // The buffer count lets a refused read drop its buffers, and those of its includes, by cutting
    // the vector back.
    size_t old_buffers = acl_buffers.size();
    acl_head = acl_tail = nullptr;
    unknown_keys.clear();
    const char *unfit = readacl(file.c_str()) ? config_unfit() : "it cannot be read or is empty";
    if (unfit) {
        free_entries(acl_head);
        acl_buffers.resize(old_buffers);
        acl_head = old_head;
        acl_tail = old_tail;
        error_log("Reload of config file %s refused, %s: the configuration in force stays", file.c_str(), unfit);
        return;
    }
    // Only an accepted reload counts. The old entries are freed, but their text stays.
    ++acl_generation;
    free_entries(old_head);
}
