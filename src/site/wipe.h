// SITE WIPE: a file, a link or a whole directory tree removed at once.
#pragma once

// Removes the directory path and everything below it without following any
// symbolic link. 0 when all is gone; 1 at the first failure (what was
// removed stays removed).
int wipedir(const char *path);
// The same below an open directory: the entry name of dirfd.
int wipedir_at(int dirfd, const char *name);

int sitewipe(int code, char *text);
