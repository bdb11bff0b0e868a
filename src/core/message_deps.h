// Functions of other parts of the daemon that the text renderer and the
// cookies call.
#pragma once
#include <cstdint>
#include <ctime>

// Transfers and free space.
extern int ul_this_call, dl_this_call;
extern uint64_t ulbytes_this_call, dlbytes_this_call;
extern float free_space;

// Site services.
int msg_waiting(int unread);
// Ages as the directory-log queries give them ("%2dd %2dh" ...).
char *hms_format(time_t t);
