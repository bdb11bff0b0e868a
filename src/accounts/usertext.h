// Text and period helpers of the user records: trim, commafmt, the starts of
// the statistics periods, the tagline rule and the login window.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string_view>

// Text and period helpers.
char *trim(char *s);
int commafmt(char *buf, size_t size, uint64_t value);
time_t daystart();
time_t weekstart();
time_t monthstart();
int check_tagline();
// A text an admin stores in an account file (tagline, comment, start-up
// directory, group comment or description): the account file reader ends
// a line at "#", so the text would be confirmed and read back cut, and the
// next rewrite keeps the cut; control characters would reach every reader
// of the text, and the logs, as terminal sequences.
bool account_text_ok(std::string_view text);
int in_timeframe(int start, int end);
// The window test for a given hour (0..23).
int in_timeframe_hour(int start, int end, int hour);
