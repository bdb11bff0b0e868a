// SITE ADDIP and SITE DELIP: the ident@host masks of a user.
#pragma once

// Continuation lines only; what the write of the account file did
// (update_user(): 0 stored, else nothing was).
int addip(int code, char *text);
void delip(int code, char *text);
