// SITE subcommands. site_command (grammar.h) parses the form and tests login
// and rights; the actions below are the ones this daemon answers itself or
// routes by the shape of their argument. `text` is NULL for the form without
// argument.
#pragma once

void site_done(); // the final 200 with string 7
void site_help_page(const char *word);

// Routing and argument checks before the owning handler.
void site_gadduser(char *text);
void site_grpchange(char *text);
void site_change(char *text);
void site_msg(char *text);
void site_delip(char *text);
void site_passwd(char *text);
void site_chpass(char *text);
void site_stat();
void site_welcome();
void site_ginfo(char *text);
void site_helpcmd(char *text);
void site_readd_list();
void site_new(char *text);
void site_onel(char *text);
void site_request(char *text);
void site_lastlist(int word, char *text);

// Handlers of the session's own settings.
int tagline(char *text);
void site_color(char *text);
void site_idle(bool present, long long seconds, bool big);
void site_emulate(char *text);
void site_chmod(long long mode, bool big, const char *path);
