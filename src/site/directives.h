// Line directives of site texts: a line that starts with one of these
// prefixes is replaced by a listing, a program's output or another text.
#pragma once
#include "texts/message.h"

directive_result run_directive(int code, const char *line);
// The prefix of the directive a line starts with (null: none) and the
// argument the directive gets.
const char *match_directive(const char *line, std::string &arg);
