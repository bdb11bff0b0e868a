// The text renderer: site texts sent as continuation lines of the reply
// being built, with line directives and cookies; rotation of variants F,
// F.1, F.2, ...; the thin entry points that name texts; the log viewer.
#pragma once
#include <string>

// Renders a text file under `code`. 0 when the file does not exist, 1 when it
// cannot be read, else 1 + the lines sent (and what counting directives add).
int show_message(int code, const char *path);
// <datapath>/text/<name>, the name built printf style.
int show_text(int code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// <datapath>/help/<name>.
void show_help(int code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int show_file(int code, const char *path);
// SITE SHOW: a user account file, closed with reply string 7.
void show_userfile(int code, const char *name);
// The file's lines without directives or cookies, cleaned by printable():
// an uploaded text shown to others. 0 when unreadable.
int display_file(int code, const char *path);

// Line directives: the text of a line that starts with a prefix of the table
// is replaced by what the directive shows. Exposed for tests.
struct directive_result {
    bool matched;
    int count; // added to show_message's result
};
// The directive table sits with the listings it shows (site/directives.cpp)
// and installs itself here; without it no line is a directive.
void set_directive_runner(directive_result (*run)(int code, const char *line));

// The listing protocol for one row: every line of template `name` rendered
// with the cookies and sent as a continuation line under code; the template
// is loaded first when the store has none of it.
void show_template(int code, const char *name);
