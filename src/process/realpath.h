// Client paths made canonical inside the session user's home.
//
// The client's root is `home`: an absolute client path is taken relative to
// it, ".." never climbs above it, and symbolic links are followed one
// component at a time with a limit. Rights lines, stat sections and the
// directory log all see the canonical paths made here.
#pragma once
#include <cstddef>

// Links followed during the last resolution.
extern int symlinkcount;

// More links than this in one resolution give "/toomanysymlinks".
#define KV_MAX_SYMLINKS 20

// PURPOSE: canonical site path of a client path.
// PARAMETERS: path as the client sent it; out, a buffer of KV_PATH_MAX
//   bytes; resolve_links, 1 to follow symbolic links (CWD, MKD, STOR, RETR,
//   listings), 0 to name a link itself (RNFR, RNTO, the first look of DELE
//   and RMD).
// RETURNS: out. A path that does not fit KV_PATH_MAX is refused with the
//   empty text, which every file operation rejects, rather than cut to a
//   different path; too many links give "/toomanysymlinks".
char *kv_real_path(const char *path, char *out, int resolve_links);

// PURPOSE: resolve every symbolic link of an absolute site path, one
//   component at a time (absolute link targets count from the site root).
// RETURNS: out; "/toomanysymlinks" past the link limit, "" when too long.
char *kv_readlink(const char *path, char *out, size_t size);

// Non-zero when path is `home` itself or lies under it (checked at a
// component boundary, so home /site/bob does not admit /site/bob2).
int check_home(const char *path);

// PURPOSE: the canonical path (links resolved) when it lies under `home`,
//   otherwise `home` itself. out holds KV_PATH_MAX bytes. RETURNS: out.
char *restrict_home(const char *path, char *out);
