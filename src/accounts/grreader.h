// Sequential reader of the site group file, with the caller's identity.
// Lines that are not groups (comments, blank or foreign lines) are passed
// over, so a comment never hides the groups after it.
#pragma once
#include "accounts/grp.h"

// Sequential reader on grp_path with the caller's own identity.
int setgrent(); // 0, or -1 on failure
gr_entry *fgetgrent(FILE *stream);
gr_entry *getgroupid(int gid);
