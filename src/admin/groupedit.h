// Creating, describing, renaming and deleting the groups of the site.
#pragma once
#include "accounts/grp.h"

#include <vector>

// The site group file locked and open for editing, any read-only list of
// this process closed first: 0, or 1 (nothing held, error.log says why).
int open_files();
// Writes the group file when changed and releases its lock: 0, or 1.
int close_files();

// 0 a name a new group may take; 2 empty or longer than 15 characters; 1 a
// character that cannot stand in a name, or a name that would address
// another file than the group's own (".", "..", templates, lock files).
int check_new_name(const char *name);
// The gid for a new group: one above the highest multiple of 100 in use, or
// when 60000 is taken the lowest free one. 0 found; 1 none is free, or the
// name has a line already.
int find_new_gid(const std::vector<const gr_entry *> &list, const char *name, int *gid);
// 1 when some passwd entry has the gid as its primary gid.
int group_busy(int gid);

// SITE handlers; each answers itself and leaves its result in commandret.
void groupadd(int code, char *text);
void groupdesc(int code, char *text);
void group_rename(int code, char *text);
void groupdel(int code, char *text);

