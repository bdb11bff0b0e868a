// What the login, the session end and STAT use from other subsystems. Each
// group names the subsystem that defines it; until that code is linked in,
// weak stand-ins in login_standins.cpp answer the way a site without the
// facility would. Where the owner's header exists it is used directly.
#pragma once
#include <cstdint>
#include <cstdio>
#include <netinet/in.h>
#include <string>
#include <sys/types.h>

#include "accounts/userrec.h"
#include "core/config.h"

// ---- accounts: site passwd file, passwords, masks, groups ----------------
#if __has_include("accounts/passwd.h")
#include "accounts/passwd.h"
#else
struct pw_entry {
    std::string pw_name;
    std::string pw_passwd; // hash, "*" or "@"
    uint16_t pw_uid = 0;
    uint16_t pw_gid = 0;
    std::string pw_gecos;
    std::string pw_dir;
    std::string pw_shell;
};
extern pw_entry pw;
pw_entry *getpwnam(const char *name);
#endif
int pw_check(const char *name, const char *password, const char *stored);
int check_user_ip_list(const char *host, const char *addr, const char *ident);
void load_groups();
int maxingroup(int gid, const char *group);
// Also declared by the accounts' record header once it is linked in.
void clear_user_struct(user_rec *u);
int copy_user(user_rec *dst, const user_rec *src);
int in_timeframe(int start, int end);
int lockload_userfile(const char *name);
void unlock_userfile(const char *name);
int update_user(user_rec *u);

// ---- rights and flags ----------------------------------------------------
#if __has_include("core/rights.h")
#include "core/rights.h"
#else
int has_type(const char *flags, int type);
int has_access(const char *key, int quiet, int first, acl_entry *entry);
int has_access_user(const char *key, const char *name);
#endif

// ---- online table (this session's slot and the scans) -------------------
extern int non_exempt;
int users_online(int hidden_filter);
int check_simul(const char *name, int limit);
int howmanytimes(const char *name);
void killghost(int code, const char *name);
void clear_pid();
int is_korvex_locked();
void korvex_unlock();
void online_set_username(const char *name);
void online_set_tagline(const char *tagline);
void online_set_groupid(int gid);
void online_set_currentdir(const char *dir);

// ---- paths and hook environment ------------------------------------------
#if __has_include("core/realpath.h")
#include "core/realpath.h"
#else
char *kv_real_path(const char *path, char *out, int resolve_links);
#endif
#if __has_include("core/popen.h")
#include "core/popen.h"
#else
extern char envsection[60];
void load_environ(int full);
void set_environ_user(const char *name);
#endif

// ---- text renderer -------------------------------------------------------
int show_message(int code, const char *path);
int show_text(int code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void init_cookie();

// ---- transfers: running transfer settled at logout, free space -----------
extern uint32_t filecrc;
void testfile(int keep_on_error);
void substract_creds();
void get_free_space(const char *path);

// ---- data connections and TLS ---------------------------------------------
extern int pdata;
extern int usedefault;
extern struct sockaddr_in data_dest;
extern int use_data6;
extern int tls_on_ctrl;
int tls_close(int fd);
void tls_cleanup();

// ---- site services: last-online log --------------------------------------
void add_lastonline();
