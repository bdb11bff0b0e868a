// The "!" colour codes of reply texts: ANSI sequences for users with colour
// on, nothing for the others.
#pragma once
#include <string>

// Colour codes: "!" plus a letter. The expansion of one text, at most
// 8191 bytes; with `colour` 0 the codes are removed.
std::string colour_expand(const char *text, int colour);
