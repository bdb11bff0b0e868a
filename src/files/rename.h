// RNFR and RNTO: renames and moves inside the home, under the rename and
// filemove rights and the site's name rules; a move to another file system
// is done by copying. Both ends name links themselves, never their targets.
#pragma once

char *renamefrom(const char *path);
int renamecmd(const char *from, const char *to);
