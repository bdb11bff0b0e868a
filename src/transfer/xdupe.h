// X-DUPE: the files of the target directory that a client may skip, sent
// before a dupe refusal in the form the session asked for with SITE XDUPE.
#pragma once
#include <string>
#include <vector>

extern int send_xdupe; // this session's X-DUPE mode, 0 off

void get_xdupemode();
void set_xdupemode(char *text);
// X-DUPE.
void show_xdupe(const char *path, int code);
int check_xdupe(const char *name);
// The X-DUPE lines of the given names in a mode (1..4; others give none).
std::vector<std::string> xdupe_lines(const std::vector<std::string>& names, int mode);
// Non-zero when the upload path is a dupe; the refusal (553) has been sent,
// after the X-DUPE lines when the session asked for them.
int check_dupe(const char *path);
// The dupe record of a new upload that passed check_dupe, added unless
// another upload of the name added its own since: 1 added, 0 nothing to
// add, -1 refused as a dupe (553) with the file at path removed.
int claim_upload_dupe(const char *path);
