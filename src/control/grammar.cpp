// The pieces every command rule is made of: expected tokens, the login
// test and the text arguments.
#include "control/grammar.h"

#include "control/lexer.h"
#include "process/globals.h"
#include "process/strnames.h"
#include "wire/reply.h"

#include <cstring>

bool expect(int want) {
    int tok = yylex();
    if (tok == want) return true;
    syntax_error(tok);
    return false;
}

// A LINE_DONE token means the lexer has already answered the line, so only other tokens get a
// reply (500, or 530 before login). Either way the line is abandoned.
void syntax_error(int tok) {
    if (tok != LINE_DONE) yyerror("syntax error");
    abandon_line();
}

bool check_login() {
    if (logged_in) return true;
    stringreply(530, str::please_login, 0);
    // Setting yyerrorcalled stops yyerror from sending a second reply for this line. Setting
    // commandret to 1 counts the line as failed.
    yyerrorcalled = 1;
    commandret = 1;
    abandon_line();
    return false;
}

bool text_argument(std::string *text) {
    if (!expect(SP) || !expect(STRING)) return false;
    *text = yylval.str;
    return expect(CRLF);
}

bool optional_argument(std::string *text, bool *present) {
    int tok = yylex();
    *present = false;
    // A bare CRLF is a valid missing argument: *present stays false and *text is left unchanged.
    if (tok == CRLF) return true;
    if (tok != SP) {
        syntax_error(tok);
        return false;
    }
    *present = true;
    if (!expect(STRING)) return false;
    *text = yylval.str;
    return expect(CRLF);
}

// The lexer sets this per line; a verb not found in the table leaves it empty.
const char *handler_word = "";
int emulator;

