// Entry points that the command grammar calls and that live with the
// subsystems owning the work (login, data connections, transfers, file
// commands, accounts, site databases, renderer). Each sends its own replies.
#pragma once
#include "accounts/password.h"
#include "accounts/userrec.h"
#include "session/online.h"
#include "process/popen.h"
#include "files/realpath.h"
#include "session/rights.h"

#include <cstdio>
#include <netinet/in.h>

struct acl_entry;
struct user_rec;

// The command word (verb or SITE word) of the line being run.
extern const char *handler_word;

// ---- Session state of other subsystems that the grammar reads and sets.
extern int usedefault;                 // 1: active connections go to the default port
extern int pdata;                      // passive listening socket, -1 none
extern struct sockaddr_in data_dest;   // PORT / EPRT 1 destination
extern struct sockaddr_in6 data_dest6; // EPRT 2 destination
extern int use_data6;
extern int epsv_all;
extern int sscn_on;
extern int connection_timeout;
extern int connection_adduser; // the session added a user
extern int connection_nuked;   // the session nuked or unnuked
extern int emulator;
extern int icandositestat;

// ---- Online-table slot of this session.
void online_command_start(); // command start time (idle base)
void online_set_status(const char *text);
void online_set_ssl_flag(int flag);
void online_set_tagline(const char *tagline);

// ---- Login and session.
void user(const char *name);
void pass(const char *password);
void statcmd();

// ---- Data connections, transfers, file commands, listings.
int passive(int tls_client, int family, int extended);
// PORT (the six numbers), EPRT and EPSV with its argument (NULL: none).
int port(const unsigned long n[6]);
int eprt(const char *arg);
int epsv(const char *arg);
int retrieve(const char *name);
int store(const char *name, const char *mode);
int cwd(const char *path);
void pwd();
int makedir(const char *path);
int removedir(const char *path);
int delcmd(const char *path);
char *renamefrom(const char *path);
int renamecmd(const char *from, const char *to);
void list(const char *arg, int nlst);
void statfilecmd(const char *path);
void show_stats(int continued);

// ---- Renderer.
int show_message(int code, const char *path);
int show_text(int code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void show_help(int code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int show_log(int code, const char *args, const char *logname);
void show_userfile(int code, const char *name);

// ---- Accounts.
int adduser(int code, const char *group, char *text);
int deluser(int code, char *text);
void readd(int code, char *text);
void renuser(int code, char *text);
void purge_users(int code, char *text);
void addip(int code, char *text);
void delip(int code, char *text);
int ufchange(int code, char *text, int quiet);
int ufchange_mult(char *text);
int ufchange_all(char *text);
int ufchange_grp(char *text);
int gfchange(int code, char *text, int quiet);
int gfchange_mult(char *text);
int gfchange_all(char *text);
void groupadd(int code, char *text);
void groupdel(int code, char *text);
void group_rename(int code, char *text);
void groupdesc(int code, char *text);
void load_groups();
void sgroup(int code, char *text);
void changegroupadmin(int code, char *text);
void list_available_groups(int code);
void list_groups(int code);
void setgroup(int code, char *text);
void groupinfo(int code, const char *group);
int isgroup(char *name, int priv, int chgrp_priv, int exact);
int isgadmin(const user_rec *rec, const char *group);
int first_gadmin_group(char *dst);

// ---- Site services.
int custom_cmd(int code, char *args, acl_entry *entry);
int sitewipe(int code, char *text);
int nuke(int code, char *text);
int unnuke(int code, char *text);
int list_nukes(int code, const char *count);
int list_unnukes(int code, const char *count);
int show_lastonline(int code, const char *args);
void show_newx(int code, const char *where, const char *count);
void slocate(int code, char *text);
int site_stats(int code, int kind, const char *args);
void site_traffic(int code);
void sitedupe(int code, char *text);
void sitefdupe(int code, char *text);
void delete_dupe(char *name, int verbose);
int add_dupe(char *path);
void get_xdupemode();
void set_xdupemode(char *text);
int show_oneliners(int code);
int add_oneliner(char *text);
int show_requests(int code);
int add_request(char *text);
void request_filled(char *text);
void take_credits(int code, char *text);
void give_credits(int code, char *text);
int send_msg(int code, char *text, int mode);
void send_mult_msg(char *text);
void send_glob_msg(char *text);
void send_grp_msg(char *text);
void read_msgs(int code, int unread);
void save_msgs(int code);
void del_msgs();
void showgroup(int code, char *text);
int userlist(int code);
void showuser(int code, char *text);
void list_detail(int code, const char *text);
void show_xferstats(int code, const char *text);
void display_flags(const char *name);
void seen_user(int code, char *text);
int list_deleted_users(int code);
