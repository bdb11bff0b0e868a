// The command grammar: one call of yyparse reads and runs one command line.
// The FTP commands are here; SITE lives in sitecmd.cpp.
#pragma once

extern char *fromname;
// Reads and runs one command line (the session loops on it).
int yyparse();
