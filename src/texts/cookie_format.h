// The two small formatters of the cookie language: short sizes and the
// "days, hours, minutes" age text.
#pragma once
#include <ctime>

// Short size text of a decimal byte count ("11.8MB"); copy_back also writes
// it over the input, which must have room for it.
const char *hrsize(char *text, int copy_back);
// Time elapsed since site time t, as "2 days, 1 hour, 5 minutes".
extern char lldhmbuf[64];
char *ll_hms_format(time_t t);
// "   %02d:%02d" under an hour, else "%02d:%02d:%02d", of now + zonecorr - t.
extern char hmsbuf[20];
char *pid_hms_format(time_t t);
