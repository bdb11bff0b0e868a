// Sending messages: to one user, to a list, to every user, to a group, and
// the system's own notices. One exclusive flock around the lines of one
// message keeps concurrent senders from interleaving.
#pragma once
#include <string>

// 0 when the message is stored whole; 1 when not, with errno saying why
// when it was a user's file that could not take it (ENOENT: no such user,
// EFBIG: the unread box would pass kMsgBoxMax, refused with string 456).
// A file that cannot take a message keeps none of it; error.log says so
// unless the box was only full.
int send_msg(int code, char *text, int mode);
// A system notice ("koRveX"; the text begins with the recipient). What it
// tells has happened already: when it cannot be stored, the session user
// gets a continuation line (string 455, or 456 for a full box) under code, ahead of the reply
// that follows. 0 stored, 1 not.
int send_notice(int code, std::string text);
void send_mult_msg(char *text);
void send_glob_msg(char *text);
void send_grp_msg(char *text);
// The lines one delivery appends, by the header rule: `remembered` is the
// last recipient this process wrote a header for and is updated; `existed`
// tells whether the file was there before; `own_tail` whether the file
// still ends with a block this sender wrote, the only block a continuation
// may go under. Sets *continuation.
std::string msg_block(std::string &remembered, const std::string &recipient, bool existed, bool own_tail,
                      const char *sender, time_t when, const std::string &text, bool *continuation);
