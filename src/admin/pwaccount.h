// Account operations on the site passwd file: primary group, home directory
// and new entries.
#pragma once
#include <functional>

// Account operations; `code` is the caller's reply code.
extern int user_id;  // next uid to give
extern int user_gid; // gid of new accounts
// The passwd entry of `user` gets `gid`; with `was` the gid it had is left
// there. An entry that has the gid already is not rewritten. 0 done; 1 not
// (a continuation line with `code` says why).
int ch_usergrp(int code, int gid, const char *user, int *was = nullptr);
// Shows (empty newdir) or sets the home directory of user in the passwd
// file. before_commit, when given, runs once the entry is found and
// locked, just before it is rewritten; false leaves the entry as it was
// (the caller answers). 1 when the entry changed; 0 otherwise.
int homedir(int code, int quiet, const char *user, const char *newdir,
            const std::function<bool()> &before_commit = nullptr);
int pw_adduser(int code, const char *name, const char *password);
