// Appending whole lines and whole records to the files the daemon keeps
// (the logs, the record files, the message files). Other programs of the
// site append to the same files without our locks, and a full disk or a
// crash can stop any writer half-way: every append here goes in one write,
// and only whole lines or records are ever left behind it.
#pragma once
#include "process/sys/unique_fd.h"

#include <string>
#include <string_view>
#include <sys/types.h>

// The one rule for a torn tail (a text file that does not end in a line
// feed, a record file whose size is not a whole number of records). One
// write of another program may grow the file page by page, so a tail seen
// torn may be a line or record on its way; it counts as abandoned only
// once the appender has seen the file sit unchanged for kTornSettleMs (by
// its own steady clock, never by the file's times). An appender waits for
// a torn tail to be finished or abandoned, at most kTornWaitMs; one that
// is neither by then fails the append.
inline constexpr long kTornSettleMs = 500;
inline constexpr long kTornWaitMs = 2000;

// Opens path with `flags` (O_NOFOLLOW and O_CLOEXEC added) as root's
// writer of a file the daemon keeps: a final symbolic link is refused and
// named in error.log (under `what`; nullptr logs nothing), errno ELOOP.
kv::unique_fd open_kept_file(const std::string &path, int flags, mode_t mode, const char *what);

// Opens path for appending, as the daemon's own writer of it: O_APPEND,
// created with `mode` when missing, never through a final symbolic link
// nor into anything but a regular file (a refused open is named in
// error.log), read access where it is granted so the tail can be seen. A
// file found with permission bits that `mode` does not give (writable by
// group or others, a private file readable by others) loses them, and
// error.log says so (once: the next open finds them gone). `what` names the
// file in error.log; nullptr logs nothing (error.log itself).
kv::unique_fd open_for_append(const std::string &path, mode_t mode, const char *what);

// Appends `data` in a single write to fd (opened O_APPEND), which holds
// whole lines when unit is 0 (data then ends in a line feed) and whole
// records of `unit` bytes otherwise. The caller holds the lock our writers
// of the file take turns on (a lock file of it, or the site lock), so no
// writer of ours checks the tail between our check and our write.
// - A torn tail (see above) that is abandoned is mended first and logged:
//   cut back to the whole records, or a line closed with a line feed so
//   the new line starts on a line of its own.
// - A write that comes up short (a full disk) is cut back off while the
//   file still ends with it, so no reader and no later append sees a torn
//   line or record; error.log says what was lost.
// The offset the data landed at, or -1 with errno set: ENOSPC when a part
// was written and cut off again, EIO when a part stayed, EBUSY when the
// tail kept changing, else what write() failed with.
off_t append_whole(int fd, std::string_view data, size_t unit, const char *what);

// open_for_append, the path's append lock (a lock file, see
// process/lockfile.h) for the one append, append_whole. The file itself is
// never locked: nothing another process holds on it delays the line. True
// when the data was stored whole.
bool append_to_file(const std::string &path, std::string_view data, size_t unit, mode_t mode, const char *what);
