// Helpers shared by the FTP and SITE command rules. Each rule pulls the
// tokens it expects from yylex; the first token that does not fit answers
// the syntax error and abandons the line, so nothing more of it runs.
#pragma once
#include <string>

// Pulls the next token and requires it to be `want`.
bool expect(int want);
// Answers the syntax error for a token that fits no rule.
void syntax_error(int tok);
// The login test that stands after the verb of most commands: answers 530
// before login and abandons the line.
bool check_login();
// SP STRING CRLF: a required text argument.
bool text_argument(std::string *text);
// CRLF, or SP STRING CRLF: an optional text argument. *present says which.
bool optional_argument(std::string *text, bool *present);

// The command word (verb or SITE word) of the line being run.
extern const char *handler_word;
extern int emulator;
