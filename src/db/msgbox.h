// The message boxes: <datapath>/msgs/<user> holds the unread messages,
// msgs/<user>.purge the ones already read. Senders append under flock.
#pragma once
#include <string>

std::string msg_path(const char *user);       // unread
std::string msg_read_path(const char *user);  // read
// True when the box at path is a regular file; before login nothing counts.
bool msg_exists(const std::string &path);
// 1 when the session user has messages waiting (`unread`: only unread ones).
int msg_waiting(int unread);
int msg_waiting();
