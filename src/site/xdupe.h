// X-DUPE: the files of the target directory that a client may skip, sent
// before a dupe refusal in the form the session asked for with SITE XDUPE.
#pragma once
#include <vector>
#include <string>

void get_xdupemode();
void set_xdupemode(char *text);
// X-DUPE.
void show_xdupe(const char *path, int code);
int check_xdupe(const char *name);
// The X-DUPE lines of the given names in a mode (1..4; others give none).
std::vector<std::string> xdupe_lines(const std::vector<std::string>& names, int mode);
