// What is new on the site, from the directory log: SITE NEW and SITE
// SEARCH. These read the dirlog without the site lock and without the offset
// cache; a record torn by a concurrent writer is at worst shown once with its
// old values.
#pragma once

void show_newx(int code, const char *where, const char *count);
void slocate(int code, char *text);
