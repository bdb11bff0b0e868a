// The site's own passwd file (pwd_path inside the site root): line format,
// the in-memory line list with its link(2) lock, a sequential reader, and the
// account operations built on them.
//
// The sequential reader keeps the classic names (getpwnam, getpwent...) with
// our own entry type; never include <pwd.h> next to this header.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

struct pw_entry {
    std::string pw_name;
    std::string pw_passwd; // hash, "*" or "@"
    uint16_t pw_uid = 0;
    uint16_t pw_gid = 0;
    std::string pw_gecos;  // date added, "%m-%d-%y"
    std::string pw_dir;
    std::string pw_shell;
};

// The logged-in user's entry (filled by the login).
extern pw_entry pw;

// Line codec. sgetpwent returns a static entry that the next call overwrites,
// or NULL for a line that does not parse.
pw_entry *sgetpwent(const char *line);
std::string format_pwent(const pw_entry &e);
int putpwent(const pw_entry *e, FILE *f);
// One whole line of any length, without its newline; false at the end.
bool pw_read_line(FILE *f, std::string &line);

// List operations: 1 success, 0 failure with errno set.
int pw_lock();
int pw_unlock();
int pw_open(int mode); // 0 read, 2 read-write
int pw_close();
const pw_entry *pw_locate(const char *name);
int pw_update(const pw_entry *e);
int pw_remove(const char *name);
int pw_rewind();
const pw_entry *pw_next();
const pw_entry *get_pw_uid(unsigned uid);
const char *getuser(unsigned uid);
int total_users();

// One entry edit as a unit: lock, open read-write and locate the user. On
// failure nothing stays held and *err says which step failed (the caller's
// reply); on success the caller changes a copy and commits or aborts.
enum { PW_EDIT_LOCK = 1, PW_EDIT_OPEN, PW_EDIT_USER };
const pw_entry *pw_edit_begin(const char *user, int *err);
// pw_update, endpwent, pw_close, pw_unlock: 1 only when the file was rewritten.
int pw_edit_commit(const pw_entry *e);
void pw_edit_abort();

// Gives the entry named `old` the fields of e (its new name included) in
// place, keeping its line's position. Needs the list open read-write; 0 with
// EEXIST when another entry already has the new name.
int pw_rename(const char *old, const pw_entry *e);
