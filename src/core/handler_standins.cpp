// Weak stand-ins for the entry points of handlers.h. A strong definition in
// the subsystem that owns the work replaces each of them at link time.
// Command handlers that are not linked in answer one final refusal, 502 with
// the command word, and set `handler_missing` so that the grammar adds no
// further reply; library helpers answer as a site without the facility would.
#include "core/handlers.h"

#include "accounts/userrec.h"
#include "core/config.h"
#include "core/globals.h"
#include "core/reply.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>

#define WEAK __attribute__((weak))

int handler_missing;
const char *handler_word = "";

static void refuse() {
    handler_missing = 1;
    nack(handler_word);
}

WEAK int usedefault = 1;
WEAK int pdata = -1;
WEAK struct sockaddr_in data_dest;
WEAK struct sockaddr_in6 data_dest6;
WEAK int use_data6;
WEAK int epsv_all;
WEAK int sscn_on;
WEAK int connection_timeout;
WEAK int emulator;
WEAK int icandositestat;

// Online table: a session without a table has nothing to record.
WEAK void online_command_start() {}
WEAK void online_set_status(const char *) {}
WEAK void online_set_ssl_flag(int) {}
WEAK void online_set_tagline(const char *) {}
WEAK int check_simul_xfers(const char *, int limit, int) { return limit == 0; }

// Access tokens against the session user.
static const struct { int type; char letter; } flagtab[] = {
    {0, '1'}, {1, '2'}, {2, '3'}, {3, '4'}, {4, '5'}, {5, '6'}, {14, '7'}, {16, '8'},
    {6, 'A'}, {7, 'B'}, {8, 'C'}, {10, 'D'}, {11, 'E'}, {12, 'F'}, {13, 'G'}, {15, 'H'},
    {9, 'I'}, {17, 'J'}, {18, 'K'}, {19, 'L'}, {20, 'M'}, {21, 'N'},
};

WEAK int flag_type(int letter) {
    for (const auto& f : flagtab)
        if (f.letter == letter) return f.type;
    return -1;
}

WEAK int has_type(const char *flags, int type) {
    for (; flags && *flags; ++flags)
        if (flag_type(*flags) == type) return 1;
    return 0;
}

// "+" adds and "-" removes the flags that follow; the result stays sorted.
WEAK int change_flags(char *flags, const char *spec) {
    int adding = -1, changes = 0;
    for (; *spec; ++spec) {
        char c = static_cast<char>(toupper(static_cast<unsigned char>(*spec)));
        if (c == '+' || c == '-') {
            adding = c == '+';
            continue;
        }
        if (adding < 0 || !((c >= 'A' && c <= 'Z') || (c >= '1' && c <= '9'))) continue;
        char *at = strchr(flags, c);
        if (adding && !at) {
            size_t n = strlen(flags);
            flags[n] = c;
            flags[n + 1] = 0;
            ++changes;
        } else if (!adding && at) {
            char *w = flags;
            for (const char *r = flags; *r; ++r)
                if (*r != c) *w++ = *r;
            *w = 0;
            ++changes;
        }
    }
    std::sort(flags, flags + strlen(flags));
    return changes;
}

static bool token_matches(const char *t) {
    if (*t == '=') {
        for (int i = 0; i < MAX_GROUPS; ++i)
            if ((uf.groups[i][0] && strncmp(uf.groups[i], t + 1, 25) == 0) ||
                (uf.private_groups[i][0] && strncmp(uf.private_groups[i], t + 1, 25) == 0))
                return true;
        return false;
    }
    if (*t == '-') return strncmp(uf.name, t + 1, 25) == 0;
    if (*t == '*') return true;
    return *t && has_type(uf.flags, flag_type(*t));
}

WEAK int has_access(const char *key, int quiet, int first, acl_entry *entry) {
    acl_entry *cur = nullptr;
    if (!entry) entry = getaclentry(key, &cur);
    int allowed = 0;
    if (entry && first < ACL_MAX_ARGS && entry->arg[first]) {
        for (int i = first; i < ACL_MAX_ARGS && entry->arg[i]; ++i) {
            char tok[31];
            snprintf(tok, sizeof tok, "%s", entry->arg[i]);
            bool neg = tok[0] == '!';
            if (token_matches(tok + (neg ? 1 : 0))) { allowed = !neg; break; }
        }
    }
    if (!allowed && !quiet) nareply(key);
    return allowed;
}

WEAK void nareply(const char *key) {
    std::string path = std::string(datapath) + "/misc/ad/" + (key[0] == '-' ? key + 1 : key);
    if (show_message(200, path.c_str())) reply(200, " ");
    else stringreply(200, 22, 0);
}

// Hooks: nothing can be started.
WEAK FILE *korvex_popen(const char *, int, ...) { return nullptr; }
WEAK int ftpd_pclose(FILE *) { return -1; }
WEAK void load_environ(int) {}

// Renderer: texts go through show_message.
WEAK int show_text(int code, const char *fmt, ...) {
    char name[8192];
    va_list ap; va_start(ap, fmt); vsnprintf(name, sizeof name, fmt, ap); va_end(ap);
    std::string path = std::string(datapath) + "/text/" + name;
    return show_message(code, path.c_str());
}

WEAK void show_help(int code, const char *fmt, ...) {
    char name[8192];
    va_list ap; va_start(ap, fmt); vsnprintf(name, sizeof name, fmt, ap); va_end(ap);
    std::string path = std::string(datapath) + "/help/" + name;
    show_message(code, path.c_str());
}

// Paths: without links resolved, but never above the root.
WEAK char *kv_real_path(const char *path, char *out, int) {
    std::string full = path[0] == '/' ? std::string(home) + path : std::string(currentdir) + "/" + path;
    std::string res;
    size_t i = 0;
    while (i < full.size()) {
        size_t j = full.find('/', i);
        if (j == std::string::npos) j = full.size();
        std::string part = full.substr(i, j - i);
        i = j + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            size_t k = res.rfind('/');
            res.erase(k == std::string::npos ? 0 : k);
            continue;
        }
        res += "/" + part;
    }
    if (res.empty()) res.push_back('/');
    snprintf(out, KV_PATH_MAX, "%s", res.c_str());
    return out;
}
// At or below the home, not merely sharing its first characters.
WEAK int check_home(const char *path) {
    size_t n = strlen(home);
    while (n > 0 && home[n - 1] == '/') --n;
    return strncmp(path, home, n) == 0 && (path[n] == 0 || path[n] == '/');
}
WEAK char *renamefrom(const char *) { refuse(); return nullptr; }

// Account helpers without an account subsystem.
WEAK int update_user(user_rec *) { return 1; }
WEAK void unlock_userfile(const char *) {}
WEAK int copy_user(user_rec *, const user_rec *) { refuse(); return 1; }
WEAK void load_groups() {}
WEAK int isgroup(char *, int, int, int) { return 0; }
WEAK int isgadmin(const user_rec *, const char *) { return 0; }
WEAK int first_gadmin_group(char *) { return 0; }
WEAK void del_msgs() {}

// Command handlers owned by other subsystems.
WEAK int dokill(int, char *) { refuse(); return 1; }
WEAK int killuser(int, char *) { refuse(); return 1; }
WEAK int who(int, int) { refuse(); return 1; }
WEAK int display_time() { refuse(); return 1; }
WEAK void user(const char *) { refuse(); }
WEAK void pass(const char *) { refuse(); }
WEAK void statcmd() { refuse(); }
WEAK int passive(int, int, int) { refuse(); return 1; }
WEAK int retrieve(const char *) { refuse(); return 1; }
WEAK int store(const char *, const char *) { refuse(); return 1; }
WEAK int cwd(const char *) { refuse(); return 1; }
WEAK void pwd() { refuse(); }
WEAK int makedir(const char *) { refuse(); return 1; }
WEAK int removedir(const char *) { refuse(); return 1; }
WEAK int delcmd(const char *) { refuse(); return 1; }
WEAK int renamecmd(const char *, const char *) { refuse(); return 1; }
WEAK void list(const char *, int) { refuse(); }
WEAK void statfilecmd(const char *) { refuse(); }
WEAK void show_stats(int) { refuse(); }
WEAK int show_log(int, const char *, const char *) { refuse(); return 1; }
WEAK void show_userfile(int, const char *) { refuse(); }
WEAK int load_userfile(const char *) { refuse(); return 1; }
WEAK int lockload_userfile(const char *) { refuse(); return 1; }
WEAK int userpass(int, int, char *) { refuse(); return 1; }
WEAK int adduser(int, const char *, char *) { refuse(); return 1; }
WEAK int deluser(int, char *) { refuse(); return 1; }
WEAK void readd(int, char *) { refuse(); }
WEAK void renuser(int, char *) { refuse(); }
WEAK void purge_users(int, char *) { refuse(); }
WEAK void addip(int, char *) { refuse(); }
WEAK void delip(int, char *) { refuse(); }
WEAK int ufchange(int, char *, int) { refuse(); return 1; }
WEAK int ufchange_mult(char *) { refuse(); return 1; }
WEAK int ufchange_all(char *) { refuse(); return 1; }
WEAK int ufchange_grp(char *) { refuse(); return 1; }
WEAK int gfchange(int, char *, int) { refuse(); return 1; }
WEAK int gfchange_mult(char *) { refuse(); return 1; }
WEAK int gfchange_all(char *) { refuse(); return 1; }
WEAK void groupadd(int, char *) { refuse(); }
WEAK void groupdel(int, char *) { refuse(); }
WEAK void group_rename(int, char *) { refuse(); }
WEAK void groupdesc(int, char *) { refuse(); }
WEAK void sgroup(int, char *) { refuse(); }
WEAK void changegroupadmin(int, char *) { refuse(); }
WEAK void list_available_groups(int) { refuse(); }
WEAK void list_groups(int) { refuse(); }
WEAK void setgroup(int, char *) { refuse(); }
WEAK void groupinfo(int, const char *) { refuse(); }
WEAK int custom_cmd(int, char *, acl_entry *) { refuse(); return 1; }
WEAK int sitewipe(int, char *) { refuse(); return 1; }
WEAK int nuke(int, char *) { refuse(); return 1; }
WEAK int unnuke(int, char *) { refuse(); return 1; }
WEAK int list_nukes(int, const char *) { refuse(); return 0; }
WEAK int list_unnukes(int, const char *) { refuse(); return 0; }
WEAK int show_lastonline(int, const char *) { refuse(); return 1; }
WEAK void show_newx(int, const char *, const char *) { refuse(); }
WEAK void slocate(int, char *) { refuse(); }
WEAK int site_stats(int, int, const char *) { refuse(); return 1; }
WEAK void site_traffic(int) { refuse(); }
WEAK void sitedupe(int, char *) { refuse(); }
WEAK void sitefdupe(int, char *) { refuse(); }
WEAK void delete_dupe(char *, int) { refuse(); }
WEAK int add_dupe(char *) { refuse(); return 1; }
WEAK void get_xdupemode() { refuse(); }
WEAK void set_xdupemode(char *) { refuse(); }
WEAK int show_oneliners(int) { refuse(); return 1; }
WEAK int add_oneliner(char *) { refuse(); return 1; }
WEAK int show_requests(int) { refuse(); return 1; }
WEAK int add_request(char *) { refuse(); return 1; }
WEAK void request_filled(char *) { refuse(); }
WEAK void take_credits(int, char *) { refuse(); }
WEAK void give_credits(int, char *) { refuse(); }
WEAK int send_msg(int, char *, int) { refuse(); return 1; }
WEAK void send_mult_msg(char *) { refuse(); }
WEAK void send_glob_msg(char *) { refuse(); }
WEAK void send_grp_msg(char *) { refuse(); }
WEAK void read_msgs(int, int) { refuse(); }
WEAK void save_msgs(int) { refuse(); }
WEAK void showgroup(int, char *) { refuse(); }
WEAK int userlist(int) { refuse(); return 1; }
WEAK void showuser(int, char *) { refuse(); }
WEAK void list_detail(int, const char *) { refuse(); }
WEAK void show_xferstats(int, const char *) { refuse(); }
WEAK void display_flags(const char *) { refuse(); }
WEAK void seen_user(int, char *) { refuse(); }
WEAK int list_deleted_users(int) { refuse(); return 1; }
