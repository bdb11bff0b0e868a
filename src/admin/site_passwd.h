// SITE PASSWD and SITE CHPASS: a new password into the site passwd file.
#pragma once

// SITE PASSWD (flag 0, text "<own name> <password>") and SITE CHPASS
// (flag 1, text "<user> <password>"): 0 when the password was changed.
int userpass(int code, int flag, char *text);
