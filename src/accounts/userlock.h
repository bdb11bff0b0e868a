// Finding, locking, loading and rewriting user account files (the lock and
// rewrite mechanics are shared with group account files, see acctfile.h).
#pragma once
#include "accounts/userrec.h"

// Locking, loading and writing account files (users/<name> under datapath).
// isuser: 1 when the name is a possible user name and its file exists.
int isuser(const char *name);
// 0 when the lock is held afterwards; 1 when not (no such user, or a live
// holder kept it through the wait).
int lock_userfile(const char *name);
// 0 when the lock is free, ours, or was broken (holder gone); 1 when a live
// holder kept it through the whole wait.
int wait_for_unlock(const char *name);
// Removes the lock when this process holds it; safe to call on error paths.
void unlock_userfile(const char *name);
// 0 with the file in ug (and in uf when it is the session user's own); 1 failed.
int load_userfile(const char *name);
// What the connect-time mask scan needs of an account, cheaply: the same
// checks and result as load_userfile, with only the FLAGS, IP and DNS lines
// read into ug (the rest of ug stays cleared), and the session record left
// alone.
int load_user_masks(const char *name);
// Lock, then load; 1 when the lock failed. A failed load keeps the lock.
int lockload_userfile(const char *name);
// The same for what must not be lost (accounting, logins): these wait as
// long as a live holder may legitimately keep the lock.
int lock_userfile_patiently(const char *name);
int lockload_userfile_patiently(const char *name);
// The account of this anonymous session: the session never writes it back,
// and the writes below leave it as it is (user_kept_anonymous).
bool own_anonymous_record(const char *name);
// What a write of an account file did, one answer for every command that
// changes an account: written; not written (logged); or not written since
// it is this anonymous session's own record, which is no failure to log
// but never a success to tell either.
enum : int { user_written = 0, user_write_failed = 1, user_kept_anonymous = 2 };
// Writes the record to users/<its name> and releases the lock: one of the
// above. `durable` false does not wait for the disk (see acct_rewrite_tail).
// A file that is gone is not made again: user_write_failed, logged.
int update_user(user_rec *u, bool durable = true);
// Makes the account file of a new or renamed account (or rewrites it, should
// it exist), and releases the lock of its name: 0 written.
int create_userfile(user_rec *u);
// The same write keeping the lock, for a change that may still have to be
// put back: the same answers (the old file stays whole unless written).
int write_userfile(user_rec *u);
