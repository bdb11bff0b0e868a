// Sequential reader of the site passwd file. Lines that are not accounts
// (comments, blank or foreign lines) are passed over, so a comment never
// hides the accounts after it.
#pragma once
#include "accounts/passwd.h"

#include <cstdio>

// pwd_path opened for reading, as root: the file holds the password hashes
// and only root may read it.
FILE *open_passwd_for_reading();
// Sequential reader on pwd_path.
int setpwent();
int endpwent();
pw_entry *fgetpwent(FILE *stream);
pw_entry *getpwent();
pw_entry *getpwnam(const char *name);
pw_entry *getpwuid(unsigned uid);
