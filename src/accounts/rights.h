// User flags, access tokens and the path-bound rights lines of the
// configuration. Every test is made against the session user (uf).
#pragma once

struct acl_entry;

// Flag types (codes test types, never letters).
enum {
    FLAG_SITEOP = 0,
    FLAG_GADMIN = 1,
    FLAG_GLOCK = 2,
    FLAG_EXEMPT = 3,
    FLAG_COLOR = 4,
    FLAG_DELETED = 5,
    FLAG_NUKE = 6,
    FLAG_UNNUKE = 7,
    FLAG_UNDUPE = 8,
    FLAG_IDLER = 9,
    FLAG_KICK = 10,
    FLAG_KILL = 11,
    FLAG_TAKE = 12,
    FLAG_GIVE = 13,
    FLAG_USEREDIT = 14,
    FLAG_USERS = 15,
    FLAG_ANONYMOUS = 16,
};

int flag_type(int letter);
int has_type(const char *flags, int type);
int has_flag(const char *flags, int letter);
// The caller's buffer must have room for one more letter.
int add_flag(char *flags, int letter);
int remove_flag(char *flags, int letter);
int change_flags(char *flags, const char *spec);

// 1 when the rights line `key` (the first one, or `entry`) lets the session
// user in, testing its tokens from index `first` on; the first matching
// token decides, "!" before it refuses.
int access_allowed(const char *key, int first, acl_entry *entry);
int rights_check(const char *key, const char *path, int mode);
int has_access_user(const char *key, const char *name);
// 1 when the name is among the arguments of the first `master` line.
int in_master_line(const char *name);
