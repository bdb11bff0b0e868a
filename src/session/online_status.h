// What the command reader and the grammar record in this session's slot of
// the online table: the command start time, the command line, the TLS mark
// and the tagline.
#pragma once

void online_command_start(); // command start time (idle base)
void online_set_status(const char *text);
void online_set_ssl_flag(int flag);
void online_set_tagline(const char *tagline);
