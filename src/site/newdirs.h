// What is new on the site, from the directory log: SITE NEW, SITE SEARCH and
// CWD to the n-th newest directory. These read the dirlog without the site
// lock and without the offset cache; a record torn by a concurrent writer is
// at worst shown once with its old values.
#pragma once

void show_newx(int code, const char *where, const char *count);
void slocate(int code, char *text);
// CWD by number: the n-th newest directory; 0 entered, 1 failed (replied).
int cwdx(const char *ignored, const char *number);
