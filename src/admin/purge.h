// SITE PURGE: deleted users removed for good (passwd entry, account file,
// farewell text and unread messages).
#pragma once

// Removes the user's entry from the passwd file: 0 removed, 1 not (with an
// error.log line naming the cause).
int pw_deluser(const char *name);
void purge_users(int code, char *text);
