// Messages between users: <datapath>/msgs/<user> holds the unread ones,
// msgs/<user>.purge the ones already read. Senders append under flock.
#pragma once
#include <string>

std::string msg_path(const char *user);       // unread
std::string msg_read_path(const char *user);  // read

// The lines one delivery appends, by the header rule: `remembered` is the
// last recipient this process wrote a header for and is updated; `existed`
// tells whether the file was there before. Sets *continuation.
std::string msg_block(std::string &remembered, const std::string &recipient, bool existed,
                      const char *sender, time_t when, const std::string &text, bool *continuation);
// Forget the remembered recipient (tests).
void msg_forget_recipient();

// The SITE MSG handlers are declared in core/handlers.h.

// 1 when the session user has messages waiting (`unread`: only unread ones).
int msg_waiting(int unread);
int msg_waiting();
