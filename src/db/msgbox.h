// The message boxes: <datapath>/msgs/<user> holds the unread messages,
// msgs/<user>.purge the ones already read. Senders append under flock.
#pragma once
#include <string>
#include <sys/types.h>

// The most an unread box holds: some thousand messages of full length,
// far beyond any real exchange, and a bound on what one sender can make
// another read (and keep on the disk). A message that would pass it is
// refused whole.
inline constexpr off_t kMsgBoxMax = 1024 * 1024;

std::string msg_path(const char *user);       // unread
std::string msg_read_path(const char *user);  // read
// True when the box at path is a regular file; before login nothing counts.
bool msg_exists(const std::string &path);
// 1 when the session user has messages waiting (`unread`: only unread ones).
int msg_waiting(int unread);
int msg_waiting();
