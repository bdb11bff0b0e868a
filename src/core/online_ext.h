// Functions of other parts of the daemon that the online table uses, declared
// here until their own headers exist (weak stand-ins in online_standins.cpp
// keep the program linking; the real definitions replace them). Remove each
// declaration once its owner's header can be included instead.
#pragma once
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

// Text renderer and cookie language.
int show_text(int code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
struct cookie_context {
    int32_t count;
    char s[10][255];
};
extern cookie_context cc;
// Renders every line of the stored template `name` with the cookies and sends
// each as a continuation line with code (loads the template first when the
// store has none of it).
void show_template(int code, const char *name);
// Ages: "%2dd %2dh" / "%2dh %2dm" / "%2dm %2ds" of site time now - t.
char *hms_format(time_t t);
// "%d day(s), %d hour(s), %d minute(s)" of site time now - t.
char *ll_hms_format(time_t t);

// Directory-log cache: empties a newly created cache segment.
void init_dirlog_cache();
