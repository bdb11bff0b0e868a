// How the site services show paths, ages and directory sizes.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>

// A site path as the session user sees it: relative to the home ("/" for the
// home itself), or unchanged when it lies outside. Static buffer.
char *strip_homedir(const char *path);
// Age of a site time: "%2dd %2dh", "%2dh %2dm" or "%2dm %2ds". Static buffer.
char *hms_format(time_t t);
// The size of a directory-log record: "1.0M" up to 2^30 bytes (MB of
// 1,024,000 bytes), "2.000G" above (GB of 2^30 bytes).
std::string dirlog_size_text(uint64_t bytes);
// The last component of a path (the whole text when it has no "/").
std::string last_part(const std::string& path);
// One text slot of the listing row in `cc`, cut to the slot.
void set_cc_slot(int slot, const std::string& text);
// Rows a listing shows for its count text: the number, 10 when that is below
// 1 or no number.
int listing_rows(const char *count);
// A site path shown relative to the home: "/" at the home itself, the rest
// after the home for paths under it (checked at a component boundary), the
// path itself otherwise.
std::string home_relative(const char *path);
