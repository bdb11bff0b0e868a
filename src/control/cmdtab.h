// The two command tables (FTP verbs and SITE words) and the commands that
// render them: HELP, SITE HELP, SITE ALIAS and SITE CDPATH.
#pragma once
#include <cstdint>

struct tab {
    const char *name;  // upper case; NULL ends the table
    int16_t token;
    int16_t state;     // lexer state that reads the arguments
    int16_t implemented;
    const char *help;
};

extern const tab cmdtab[];
extern const tab sitetab[];

// Row whose name equals `name` exactly, or NULL.
const tab *lookup(const tab *table, const char *name);
// HELP for one table; always sends a complete reply.
void help(const tab *table, const char *word);
void alias(const char *arg);
void cdpath();
// The built-in contact address shown by HELP without an `email` line.
extern const char *default_email;
