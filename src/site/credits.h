// SITE GIVE and SITE TAKE: credits moved to or taken from a user in the
// session's current credit section.
#pragma once
#include <cstdint>
#include <string>

// An amount word: digits (a leading 0 reads octal) with an optional "g"/"G"
// (2^20) or "m"/"M" (2^10) suffix, in kilobytes. `width` characters are
// used. 0 read; 443 not a number; 444 out of range.
int parse_credit_amount(const char *word, size_t width, int64_t *kb);
// The message words of a notice, each followed by one blank ("" when none).
std::string notice_words(char *rest);

void take_credits(int code, char *text);
void give_credits(int code, char *text);
