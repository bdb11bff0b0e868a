// SITE subcommands. site_command parses the form and tests login and rights,
// then calls the owner's handler; the word routing and the daemon's own
// settings are in siteroute.h and siteself.h.
#pragma once

void site_done(); // the final 200 with string 7
void site_help_page(const char *word);

void site_command(int word_token);
