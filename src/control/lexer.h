// The control-line reader and lexer. yylex reads one command line per
// command, runs the checks that precede every command, and cuts the line into
// tokens for the command grammar. A line that has been answered (an error, a
// refusal, a hook or a custom SITE command) ends in the token LINE_DONE: the
// grammar then stops reading that line and nothing more of it runs.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// Tokens. The twelve argument letters are their upper-case characters.
enum : int {
    LINE_DONE = -1, // the line has been answered and abandoned
    SP = 256,
    CRLF,
    COMMA,
    STRING,
    NUMBER,
    // one token per command word; SITE STAT, HELP and USER share T_STAT,
    // T_HELP and T_USER with the FTP commands
    T_USER = 300, T_PASS, T_IDNT, T_ACCT, T_SMNT, T_REIN, T_QUIT, T_PORT,
    T_PASV, T_EPSV, T_EPRT, T_TYPE, T_STRU, T_MODE, T_RETR, T_STOR, T_APPE,
    T_MLFL, T_MAIL, T_MSND, T_MSOM, T_MSAM, T_MRSQ, T_MRCP, T_ALLO, T_REST,
    T_RNFR, T_RNTO, T_ABOR, T_FEAT, T_DELE, T_CWD, T_LIST, T_NLST, T_SITE,
    T_SYST, T_STAT, T_HELP, T_NOOP, T_MKD, T_RMD, T_PWD, T_CDUP, T_STOU,
    T_SIZE, T_MDTM, T_AUTH, T_PBSZ, T_PROT, T_CPSV, T_SSCN,
    // SITE words
    S_CHMOD = 400, S_TIME, S_NEW, S_NUKES, S_UNNUKES, S_WHO, S_SWHO, S_STATS,
    S_TRAFFIC, S_NUKETOP, S_SYSLOG, S_ERRLOG, S_REQLOG, S_LOGINS, S_WKUP,
    S_WKDN, S_ALUP, S_ALDN, S_WELCOME, S_VERS, S_TAGLINE, S_MSG, S_KILL,
    S_KICK, S_EMULATE, S_RENUSER, S_ADDUSER, S_GADDUSER, S_DELUSER, S_READD,
    S_GRPADD, S_GRPDEL, S_CHGRP, S_GIVE, S_TAKE, S_NUKE, S_UNNUKE, S_SEARCH,
    S_ADDIP, S_DELIP, S_CHANGE, S_FLAGS, S_DUPE, S_UNDUPE, S_PREDUPE, S_FDUPE,
    S_USERS, S_GROUP, S_GROUPS, S_GRPNFO, S_GRPREN, S_COLOR, S_GINFO, S_ONEL,
    S_REQFILLED, S_SEEN, S_LASTON, S_REQUEST, S_GPAL, S_GPWK, S_GPWD, S_GPAD,
    S_PURGE, S_WIPE, S_CHPASS, S_PASSWD, S_MONTHUP, S_MONTHDN, S_GPMONTHUP,
    S_GPMONTHDN, S_DAYUP, S_DAYDN, S_IDLE, S_SHOW, S_ALIAS, S_CDPATH, S_XDUPE,
    S_GRPCHANGE, S_GRP, S_CHGADMIN,
};

// Value of the last token.
struct token_value {
    std::string str;       // STRING: the text
    long long num = 0;     // NUMBER: decimal value, saturated
    bool num_big = false;  // NUMBER: more than fits an int
    const char *name = nullptr; // command tokens: the table row's name
};
extern token_value yylval;

#define CBUF_SIZE 1024
extern char cbuf[CBUF_SIZE];
extern char mystatus[CBUF_SIZE];
// What the lexer reads next. A table row picks the state that reads its
// verb's arguments; every line starts in lex_cmd.
enum lex_state : int16_t {
    lex_cmd = 0,     // a new line: returns the verb's token
    lex_args = 1,    // numbers, single letters, blanks, commas, the line end
    lex_str1 = 2,    // one blank, then lex_str2
    lex_str2 = 3,    // the rest of the line as one STRING
    lex_ostr = 4,    // the line end, or one blank then lex_str2
    lex_zstr1 = 5,   // one blank, then lex_zstr2 (PASS)
    lex_zstr2 = 6,   // the line end (an empty password) or the rest of the line
    lex_sitecmd = 7, // blanks and the SITE word
    lex_nstr = 8,    // blanks and the octal mode of SITE CHMOD, then lex_str1
};
extern int lexer_state;
extern int line_pos;
extern int prehook_status;
extern unsigned oldalarm;

int yylex();
void yyerror(const char *msg);
void check_sigalrm();
void upper(char *s);
char *copy(const char *s);
// Ends the current line: until begin_line, yylex returns LINE_DONE; then
// the next call reads a new line.
void abandon_line();
void begin_line();
// True when a command line (verb upper-cased or not) carries a password:
// PASS and the SITE words that take one, also through a configured alias.
bool line_carries_password(const char *line);
// The line with the password of such a command masked (all after "PASS ",
// the password word of a SITE command); other lines as they are.
std::string password_masked(const char *line);
// True for a SITE MSG line (also through an alias): the online table shows
// its command words only, never the message.
bool line_carries_message(const char *line);
