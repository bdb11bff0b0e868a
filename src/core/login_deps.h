// What the login, the session end and STAT use from other subsystems. Each
// group names the subsystem that defines it; until that code is linked in,
// weak stand-ins in login_standins.cpp answer the way a site without the
// facility would. Where the owner's header exists it is used instead of the
// declarations here.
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
int pw_check(const char *user, const char *password, const char *stored);
int check_user_ip_list(const char *host, const char *ip, const char *ident);
void load_groups();
int maxingroup(int gid, const char *group);
void clear_user_struct(user_rec *u);
int copy_user(user_rec *dst, const user_rec *src);
int in_timeframe(int start, int end);
int lockload_userfile(const char *name);
void unlock_userfile(const char *name);
int update_user(user_rec *u);

// ---- rights and flags ----------------------------------------------------
int has_type(const char *flags, int type);
int has_access(const char *key, int quiet, int first, acl_entry *entry);
int has_access_user(const char *key, const char *name);

// ---- online table: the scans and this session's slot ---------------------
#if __has_include("core/online.h")
#include "core/online.h"
#else
struct __attribute__((packed)) online_rec {
    char tagline[64];
    char username[24];
    char status[256];
    uint16_t ssl_flag;
    char host[256];
    char currentdir[256];
    char pad[2];
    int32_t groupid;
    uint32_t login_time;
    int32_t tstart_sec;
    int32_t tstart_usec;
    uint32_t txfer_sec;
    uint32_t txfer_usec;
    uint64_t bytes_xfer;
    uint64_t bytes_txfer;
    uint32_t procid;
};
static_assert(sizeof(online_rec) == 904);
extern int non_exempt;
online_rec *my_slot();
int users_online(int hidden_filter);
int check_simul(const char *name, int limit);
int howmanytimes(const char *name);
void killghost(int code, const char *name);
void clear_pid();
int is_korvex_locked();
void korvex_unlock();
#endif

// ---- paths and hook environment ------------------------------------------
char *kv_real_path(const char *path, char *out, int resolve_links);
#if __has_include("core/popen.h")
#include "core/popen.h"
#else
extern char envsection[60];
#endif
void load_environ(int full);
void set_environ_user(const char *name);

// ---- text renderer -------------------------------------------------------
int show_message(int code, const char *path);
int show_text(int code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void init_cookie();

// ---- transfers: running transfer settled at logout, free space -----------
#if __has_include("core/xferlog.h")
#include "core/xferlog.h"
#else
extern uint64_t filecrc;
#endif
void testfile(int keep_on_error);
void substract_creds();
void get_free_space(const char *path);

// ---- data connections and TLS ---------------------------------------------
#if __has_include("core/dataconn.h")
#include "core/dataconn.h"
#else
extern int usedefault;
extern struct sockaddr_in data_dest;
extern int use_data6;
#endif
#include "core/tls.h"

// ---- site services: last-online log --------------------------------------
void add_lastonline();
