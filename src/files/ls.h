// The built-in directory lister behind LIST, NLST with options and STAT of a
// path. No external program is ever run: the lister reads the directories
// itself, confined to the user's home, and writes "\r\n"-terminated lines to
// `ls_fd` through the ASCII data buffer.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>

// Where the listing goes: the data connection or the control connection (1).
extern int ls_fd;
// Set by the caller when ls_fd is a data connection: the lister then answers
// ABOR, STAT and NOOP between directories and stops after an ABOR.
extern int ls_poll_control;
// The listing stopped because the output could not be written, and why.
extern int ls_write_failed;
extern int ls_write_errno;

// Lists one argument: options ("-la"), then after one blank the path; a text
// that does not begin with "-" is entirely a path (none: "."). nlst_mode
// gives one name per line without colour unless the options choose a format.
// 0, or 1 when some file or directory could not be read.
int ls(const char *args, int nlst_mode);

// A directory and a name joined: "." or an empty directory give the name
// alone, and no second "/" follows a directory that already ends in one.
std::string attach(std::string_view dir, std::string_view name);
// 0 when a `hidden_files` line hides the name at this full path, else 1.
int check_lfile(const char *name, const char *path);
// The size shown for the subdirectory `name` of `dir` under `use_dir_size`:
// the regular files directly inside it, summed in the configured unit.
uint64_t count_dir_size(const char *name, const char *dir);
// The ten-character mode text ("drwxr-xr-x") into out[11].
void mode_string(mode_t mode, char *out);
void filemodestring(const struct stat *st, char *out);
// "%b %e %H:%M" for times from the last 180 days up to an hour ahead of now,
// else "%b %e  %Y"; local time.
std::string ls_time_text(time_t t, time_t now);
