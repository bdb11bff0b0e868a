// Text and period helpers of the user records: trim, commafmt, the starts of
// the statistics periods, the tagline rule and the login window.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>

// Text and period helpers.
char *trim(char *s);
int commafmt(char *buf, size_t size, uint64_t value);
time_t daystart();
time_t weekstart();
time_t monthstart();
int check_tagline();
int in_timeframe(int start, int end);
// The window test for a given hour (0..23).
int in_timeframe_hour(int start, int end, int hour);
