// Sending messages: to one user, to a list, to every user, to a group, and
// the system's own notices. One exclusive flock around the lines of one
// message keeps concurrent senders from interleaving.
#pragma once
#include <string>

int send_msg(int code, char *text, int mode);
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
// Forget the remembered recipient (tests).
void msg_forget_recipient();
