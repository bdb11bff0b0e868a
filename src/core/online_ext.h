// Functions of other parts of the daemon that the online table uses.
#pragma once
#include "core/cookie.h"
#include "core/message.h"

#include <cstdint>
#include <ctime>

struct acl_entry;

// Rights and flags.
int has_access(const char *key, int quiet, int first, acl_entry *entry);
int rights_check(const char *key, const char *path, int mode);
int has_type(const char *flags, int type);

// User account files.
int isuser(const char *name);
int load_userfile(const char *name);
time_t weekstart();

// Site group file: the group name of a gid, or the gid as text.
char *getgroup(int gid);

// Ages: "%2dd %2dh" / "%2dh %2dm" / "%2dm %2ds" of site time now - t.
char *hms_format(time_t t);

// Directory-log cache: empties a newly created cache segment.
void init_dirlog_cache();
