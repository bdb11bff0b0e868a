// LIST, NLST and STAT of a path: the glob turns the argument into names, the
// lister or the bare-name loop below writes them to the data connection (or,
// for STAT, inside a 213 reply on the control connection).
#pragma once

void list(const char *arg, int nlst);
void statfilecmd(const char *path);
