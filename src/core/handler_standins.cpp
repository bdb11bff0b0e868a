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

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#define WEAK __attribute__((weak))

int handler_missing;
const char *handler_word = "";

static void refuse() {
    handler_missing = 1;
    nack(handler_word);
}

WEAK int usedefault = 1;
WEAK struct sockaddr_in data_dest;
WEAK struct sockaddr_in6 data_dest6;
WEAK int use_data6;
WEAK int epsv_all;
WEAK int sscn_on;
WEAK int connection_timeout;
WEAK int emulator;
WEAK int icandositestat;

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

// Account helpers without an account subsystem.
WEAK void load_groups() {}
WEAK int isgroup(char *, int, int, int) { return 0; }
WEAK int isgadmin(const user_rec *, const char *) { return 0; }
WEAK int first_gadmin_group(char *) { return 0; }
WEAK void del_msgs() {}

// Command handlers owned by other subsystems.
WEAK char *renamefrom(const char *) { refuse(); return nullptr; }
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
