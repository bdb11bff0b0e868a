// SITE subcommands. site_command (grammar.h) parses the form and tests login
// and rights; the actions below are the ones this daemon answers itself or
// routes by the shape of their argument. `text` is NULL for the form without
// argument.
#pragma once

void site_done(); // the final 200 with string 7
void site_help_page(const char *word);

void site_command(int word_token);
