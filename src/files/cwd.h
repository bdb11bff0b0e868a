// CWD and PWD, with the site's conveniences for changing directory: aliases,
// search paths, a jump by number into the new directories, and a forgiving
// match of mistyped names. Whatever way a target is found, the session only
// ever settles in a directory under the home that the group paths allow;
// every failure changes the process back into `currentdir`.
#pragma once
#include "process/globals.h"

#include <string>

int cwd(const char *path);
void pwd();
// How the last CWD found its target: 0 plainly, -1 by the forgiving match,
// the number during a jump into the list of new directories.
extern int numchk;
// The directory found by the forgiving match.
extern char matchdir[KV_PATH_MAX];
// PURPOSE: find a directory by a forgiving match of a mistyped name.
// RETURNS: 1 with its canonical path in `matchdir`, 0 when none was found.
//   The working directory may have changed; the caller changes back.
int match_dir(const char *pattern);
// CWD by number: the n-th newest directory; 0 entered, 1 failed (replied).
int cwdx(const char *ignored, const char *number);
