// Path helpers of the file commands. Commands that must see a symbolic link
// itself (DELE, RMD, RNFR, RNTO) still need the directories above it with
// their links resolved: otherwise "link-to-elsewhere/name" would pass the
// home test as text while the kernel acts outside the home.
#pragma once
#include <string>

// PURPOSE: canonical path of a client path without following a link in its
//   last component, while every directory above it has its links resolved,
//   so the text names the object the kernel will act on. out holds
//   KV_PATH_MAX bytes; "" when the path does not fit. RETURNS: out.
char *locate_nofollow(const char *path, char *out);
// The text before the last '/' ("/" for a path directly under the root),
// and the text after it.
std::string parent_of(const std::string& path);
std::string last_component(const std::string& path);
// A directory made or removed is logged in the directory log under the
// site lock afterwards: false (errno EAGAIN) when the dirlog keeps path and
// the lock stays busy, so that the command refuses before it changes
// anything rather than do only the first half.
bool dirlog_lock_ready(const std::string& path);
