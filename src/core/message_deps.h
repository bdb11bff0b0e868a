// Functions of other parts of the daemon that the text renderer and the
// cookies call, declared here until their own headers exist. Until a part is
// built, message_standins.cpp answers for it the way a site without that
// facility would (empty listings, no messages, nothing measured).
#pragma once
#include <cstdint>
#include <ctime>

// Transfers and free space.
extern int ul_this_call, dl_this_call;
extern uint64_t ulbytes_this_call, dlbytes_this_call;
extern float free_space;

// Site services: listings that line directives call.
int show_requests(int code);
int show_oneliners(int code);
int show_lastonline(int code, const char *args);
int site_stats(int code, int kind, const char *args);
int list_nukes(int code, const char *count);
int list_unnukes(int code, const char *count);
void show_newx(int code, const char *where, const char *count);
int msg_waiting(int unread);
// Ages as the directory-log queries give them ("%2dd %2dh" ...).
char *hms_format(time_t t);
