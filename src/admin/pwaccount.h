// Account operations on the site passwd file: primary group, home directory
// and new entries.
#pragma once

// Account operations; `code` is the caller's reply code.
extern int user_id;  // next uid to give
extern int user_gid; // gid of new accounts
int ch_usergrp(int code, int gid, const char *user);
int homedir(int code, int quiet, const char *user, const char *newdir);
int pw_adduser(int code, const char *name, const char *password);
