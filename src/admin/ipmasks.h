// SITE ADDIP and SITE DELIP: the ident@host masks of a user.
#pragma once

// Continuation lines only; 1 when the account file could not be written
// (nothing was stored), else 0.
int addip(int code, char *text);
void delip(int code, char *text);
