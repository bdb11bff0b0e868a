// Functions of other parts of the daemon that the text renderer and the
// cookies call. Until a part is built, message_standins.cpp answers for it
// the way a site without that facility would (empty listings, no sessions).
#pragma once
#include <cstdint>
#include <cstdio>
#include <ctime>

struct acl_entry;

// Online-session table.
extern int PID;       // this session's slot, -1 before one is claimed
extern int max_users; // slots of the table
extern time_t online_xfer, online_idle, online_login; // row of the who listing
int users_online(int hidden_filter);
int howmanytimes(const char *name);
double calc_time(int slot);
char *pid_hms_format(time_t t);
int who(int code, int mode);

// Hook program runner.
FILE *korvex_tokenize_popen(const char *command, int count, ...);
int ftpd_pclose(FILE *stream);

// Rights and flags.
int has_access(const char *key, int quiet, int first, acl_entry *entry);

// Accounts.
int isuser(const char *name);

// Transfers and free space.
extern int ul_this_call, dl_this_call;
extern uint64_t ulbytes_this_call, dlbytes_this_call;
extern float free_space;
extern int tls_on_ctrl, tls_on_data;

// Site services: listings that line directives call.
int show_requests(int code);
int show_oneliners(int code);
int show_lastonline(int code, const char *args);
int site_stats(int code, int kind, const char *args);
int list_nukes(int code, const char *count);
int list_unnukes(int code, const char *count);
void show_newx(int code, const char *where, const char *count);
char *hms_format(time_t t);
int msg_waiting(int unread);

// The passwd date added of a user; null when the user has no entry.
const char *lookup_date_added(const char *name);
