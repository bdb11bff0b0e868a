// The site's own group file (grp_path inside the site root): line format,
// the in-memory line list with its link(2) lock, a sequential reader and
// lookups by gid. Built like the passwd library (passwd.h).
#pragma once
#include <cstdio>
#include <string>
#include <vector>

struct gr_entry {
    std::string gr_name;
    std::string gr_passwd; // the group's description
    int gr_gid = 0;
    int gr_count = 0;      // a fourth number the site only carries
};

// Line codec. sgetgrent returns a static entry that the next call
// overwrites, or NULL for a line that does not parse.
gr_entry *sgetgrent(const char *line);
std::string format_grent(const gr_entry &e);
int putgrent(const gr_entry *e, FILE *stream); // 0, or -1 on a stream error
// Long lines: fputsx breaks a line with backslash-newline after 8189
// characters and then every 8188; fgetsx joins such lines again (any length).
std::string fputsx_text(const std::string &text);
int fputsx(const std::string &text, FILE *stream);
bool fgetsx(FILE *stream, std::string &line); // without the newline; false at the end

// List operations: 1 success, 0 failure with errno set.
int gr_lock();
int gr_unlock();
int gr_open(int mode); // 0 read, 2 read-write (needs the lock); 0 when already open
int gr_close();
bool gr_is_open();
// Compares without case; on a match the stored spelling is copied back over
// the name (same length). The list must be open.
const gr_entry *gr_locate(char *name);
int gr_update(const gr_entry *e);
int gr_remove(const char *name);
// Renames the entry called `old` (exact) where it stands in the list.
int gr_rename(const char *old, const char *name);
int gr_rewind();
const gr_entry *gr_next();
// The entries of the open list in file order (no cursor moves).
std::vector<const gr_entry *> gr_entries();

// Group name of a gid from the list (opened for reading if not open), or
// the gid as "%-8u".
char *getgroup(int gid);

