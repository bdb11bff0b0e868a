// What a finished transfer leaves behind: the xferlog line that outside tools
// parse, the CRC-32 of uploads, the status line that closes the 226 reply and
// the measured free space.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/time.h>

extern int icandositestat; // the session passed the -stat test once

// Fields of one xferlog line, in the order they are written.
struct xferlog_fields {
    const char *when;        // ctime() text; only the first 24 characters are used
    long seconds;            // whole seconds of the transfer, unclamped
    const char *host;        // remote host name
    uint64_t bytes;
    const char *path;        // site path, blanks and control characters already replaced
    char type;               // 'a' or 'b'
    char direction;          // 'i' or 'o'
    const char *user;
    const char *group;       // primary group; "ftp" when empty
    int authenticated;       // the ident query or the bouncer gave a user name
    const char *authuser;    // that user name ("*" otherwise)
    bool hide_identity;      // -x/-X: host and ident user read "disabled"
};
std::string xferlog_format(const xferlog_fields& f);

// Replaces blanks and control characters of a path for the log line.
std::string xferlog_path(const char *path, char replacement);

// Appends the session's line for a finished transfer to logs/xferlog.
void xferlog_write(double seconds, uint64_t bytes, const char *path, char direction);

int check_crc(const char *path);
uint32_t update_crc(uint32_t crc, const void *buf, size_t len);


// Elapsed seconds with tenths between two wall-clock times (deltax). A
// transfer shorter than a tenth counts as one tenth, so that speeds computed
// from it stay finite.
double elapsed_tenths(const struct timeval& start, const struct timeval& end);

// The status line(s) under code 226; continued keeps the last line a continuation.
void show_stats(int continued);
