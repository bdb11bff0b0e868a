// RMD and DELE. Both look at the object itself first (a link is removed as
// a link), test the delete rights and the pre-deletion hook, and keep the
// directory log in step. A deleted file gives back what its upload earned.
#pragma once

int removedir(const char *path);
int delcmd(const char *path);
