// SITE words whose argument decides which handler runs, whose argument is
// checked before the handler, or whose listing is framed by head and foot
// texts.
#pragma once

// Routing and argument checks before the owning handler.
void site_gadduser(char *text);
void site_grpchange(char *text);
void site_change(char *text);
void site_msg(char *text);
void site_addip(char *text);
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
