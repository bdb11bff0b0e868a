// The reply-string table: numbered reply texts loaded from the site's binary
// string file at start-up. Records are kept in file order; a number that
// occurs twice keeps both and lookups find the first.
#pragma once
#include <string>
#include <vector>

// Loads the reply-string file. 0 on success; 1 (and an empty table) on a
// missing or malformed file, with the reason in error.log.
int read_stringfile(const char *path);
// The text lines of the first record with this number, or null.
const std::vector<std::string> *find_string(unsigned number);
void clear_strings();
