// Sequential reader of the site passwd file, with the caller's identity.
// Lines that are not accounts (comments, blank or foreign lines) are passed
// over, so a comment never hides the accounts after it.
#pragma once
#include "accounts/passwd.h"

// Sequential reader on pwd_path with the caller's own identity.
int setpwent();
int endpwent();
pw_entry *fgetpwent(FILE *stream);
pw_entry *getpwent();
pw_entry *getpwnam(const char *name);
pw_entry *getpwuid(unsigned uid);
