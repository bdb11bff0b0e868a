// What the file commands use from other parts of the daemon: group paths,
// the directory log and dupe log, messages, the directory totals, the
// numbered jump, free space and the cross-device move.
#pragma once
#include <cstdint>

// Accounts: 1 when the privpath rules let the session user see the path.
int check_gpath(const char *path);

// Directory log, dupe log, dupe file.
void logdir(const char *dirpath);
// newname NULL or a new path; status 0 unchanged, 3 deleted.
void dirlog_edit(const char *dirpath, const char *newname, int status);
// direction 0 an upload into path, 1 a removal of a file of path.
void dirlog_update(const char *path, uint64_t bytes, int direction);
void dupelog(const char *dirpath);

// Messages: non-zero when unread messages wait for the session user.
int msg_waiting();

// Renderer: a file shown as continuation lines of code; directory totals.
int show_file(int code, const char *path);
void show_bytes(int code, int max);

// CWD by number: the n-th newest directory; 0 entered, 1 failed (replied).
int cwdx(const char *ignored, const char *number);

// Display path relative to the home.
char *strip_homedir(const char *path);

// Free space: the last measurement, in MB of 1,024,000 bytes.
extern float free_space;
void get_free_space(const char *path);

// Move by copying when rename(2) cannot cross file systems: 1 moved, 0 after
// an error reply.
int kvrename(const char *source, const char *destination);
