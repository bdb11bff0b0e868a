// Locking and rewriting group account files, the same way as user account
// files (acctfile.h).
#pragma once
#include "accounts/grouprec.h"

// 1 when the name could be a group account file in the groups directory.
int isgroupfile(const char *name);
// 0 locked; 1 not (no such group in the site group file, or a live holder).
int lock_groupfile(const char *name);
// 0 when the lock is free, ours, or was broken; 1 when a live holder kept it.
int wait_for_gunlock(const char *name);
// Removes the lock when this process holds it.
void unlock_groupfile(const char *name);
// Lock, then load; 1 when the lock failed. A failed load keeps the lock.
int lockload_groupfile(const char *name);
// Writes the record to groups/<its name> and releases the lock: 0 written.
// A file that is gone is not made again: 1, logged.
int update_groupfile(group_rec g);
// Makes the account file of a new or renamed group: 0 written.
int create_groupfile(const group_rec &g);
// The same write keeping the lock, for a change that may still have to be
// put back: 0 written, 1 not (the old file stays whole).
int write_groupfile(const group_rec &g);
