// Text form of a user account file: the reader applies one keyword line to
// ug, the writer composes the whole file in a fixed order.
#pragma once
#include "accounts/userrec.h"

#include <string>

// One tokenised line (keyword, then up to 30 values) applied to ug;
// sections is userfile_sections(), which a reader takes once per file
// rather than once per line (it walks the configuration).
void userfile_parseval(char **words, int nwords, int sections);
// The whole account file text for a record, in the writer's order.
std::string format_userfile(const user_rec *u);
// A text value as one line of an account file (line breaks become blanks).
std::string line_safe(std::string_view s);
// Number of stat sections that account files carry.
int userfile_sections();
