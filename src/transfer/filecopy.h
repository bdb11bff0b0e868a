// Copying files and moving trees across file systems, where rename(2)
// answers EXDEV.
#pragma once
#include "transfer/delecredits.h"

#include <cstddef>
#include <functional>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

// sendfile(2): bytes sent, or -1.
long kvsendfile(int out_fd, int in_fd, off_t *offset, size_t count);

// Copies the regular file `src` (status `st`) to the new file `dst` with the
// source's mode and owner. 1 when copied; 0 after an error reply, with no
// partial destination left behind.
int filecopy(const char *src, const char *dst, const struct stat *st);

// Moves a file, a symbolic link or a whole tree. Links are moved as links and
// never followed. Everything is copied first and the source removed only
// when the copy is complete; a failed copy is taken back, the source stays
// whole, and the one final 550 reply gives the reason. Of a complete copy
// exactly the entries copied are removed, and only when unchanged since:
// what arrived or changed during the move, and files other sessions are
// uploading, stay at the source (with their directories), and the 550
// reply names them; a file that went from the source during the move
// (deleted or moved by another session) takes its copy with it. `moved`,
// when given, runs once what was copied is in place and its sources are
// gone, before any reply, with exactly the regular files that moved (as
// they were when copied). 1 when moved; 0 after the error reply.
int kvrename(const char *src, const char *dst,
             const std::function<void(const std::vector<moved_upload>&)>& moved = {});

// Copies a file or a tree; logs problems, never replies. 1 when copied.
int kvcopy(const char *src, const char *dst);
