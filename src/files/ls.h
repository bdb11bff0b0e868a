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

// printf into the ASCII data buffer (`ascii_sendbuffer`), flushed to fd.
long ascii_buffered_printf(int fd, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
