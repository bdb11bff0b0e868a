// Replies on the control connection and the reply-string table.
#pragma once
#include <cstddef>

extern int dolreplies; // continuation lines are sent (cleared by some clients' settings)
extern int usecolor;   // "!" colour codes expand to ANSI sequences
extern int nocolorformat;

void reply(int code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void reply_noflush(int code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void lreply(int code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void lreply_noflush(int code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void lreply_always(int code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void perror_reply(int code, const char *text);
// Sends reply string `number` of the site's string file. The last line is a
// printf format for the arguments; the format is site data and is checked
// against the arguments before use.
void stringreply(int code, int number, int continued, ...);
void stringperror_reply(int code, int number);
void nack(const char *command);
void reply_flush();
int read_stringfile(const char *path);
