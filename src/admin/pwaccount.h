// Account operations on the site passwd file: primary group, home directory
// and new entries.
#pragma once

// Account operations; `code` is the caller's reply code.
extern int user_id;  // next uid to give
extern int user_gid; // gid of new accounts
// The passwd entry of `user` gets `gid`; with `was` the gid it had is left
// there. An entry that has the gid already is not rewritten. 0 done; 1 not
// (a continuation line with `code` says why).
int ch_usergrp(int code, int gid, const char *user, int *was = nullptr);
int homedir(int code, int quiet, const char *user, const char *newdir);
int pw_adduser(int code, const char *name, const char *password);
