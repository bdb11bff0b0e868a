// The directory and file commands (CWD, PWD, MKD, RMD, DELE, RNFR, RNTO)
// share a few helpers and the state of the last directory change. The
// command entry points themselves are declared in handlers.h.
#pragma once
#include "process/globals.h"

#include <string>
#include <sys/stat.h>
#include <sys/types.h>

// How the last CWD found its target: 0 plainly, -1 by the forgiving match,
// the number during a jump into the list of new directories.
extern int numchk;
// The directory found by the forgiving match.
extern char matchdir[KV_PATH_MAX];
// A news file has been shown in this session; later CWDs show none.
extern int seen_welcome;

// PURPOSE: finish a successful directory change or RNTO: sections, the
//   directory texts for "CWD", the time-frame test, the 250 reply.
void ack(const char *command);

// PURPOSE: find a directory by a forgiving match of a mistyped name.
// RETURNS: 1 with its canonical path in `matchdir`, 0 when none was found.
//   The working directory may have changed; the caller changes back.
int match_dir(const char *pattern);

// A site path shown relative to the home: "/" at the home itself, the rest
// after the home for paths under it (checked at a component boundary), the
// path itself otherwise.
std::string home_relative(const char *path);

// PURPOSE: canonical path of a client path without following a link in its
//   last component, while every directory above it has its links resolved,
//   so the text names the object the kernel will act on. out holds
//   KV_PATH_MAX bytes; "" when the path does not fit. RETURNS: out.
char *locate_nofollow(const char *path, char *out);

// The text before the last '/' ("/" for a path directly under the root),
// and the text after it.
std::string parent_of(const std::string& path);
std::string last_component(const std::string& path);

// PURPOSE: run the first matching pre_dir_check / pre_del_check hook for
//   `path` (name and parent as its arguments), relaying its output lines.
// RETURNS: 0 when no hook applies or it allows; otherwise the exit status
//   that refused (2 a refusal, anything else a failure), after which the
//   caller sends its closing reply. -2 when the hook could not be started
//   (already answered).
int run_check_hook(const char *key, const std::string& path);

// PURPOSE: take a deleted upload back from its owner's statistics and
//   credits. RETURNS: 1 when it sent the command's final reply.
int take_back_upload(const std::string& path, const struct stat& st);

struct user_rec;
// PURPOSE: the ratio an upload to `path` is paid at: section s's ratio (-1:
//   section 0's), replaced by the first `creditcheck` line that matches.
//   *decider is the section whose own ratio of 0 (a leech) pays nothing.
int paid_ratio(const user_rec& u, int s, const char *path, int *decider);
