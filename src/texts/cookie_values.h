// The single-letter cookies (session, site and configuration values) and the
// group cookies; the letter dispatch for every family.
#pragma once
#include "texts/cookie_value.h"

#include <string>

// A time as the 24-character ctime text, without its line feed.
std::string cookie_ctime(time_t t);
// Looks up the cookie whose letter *p points at; *p moves past every letter
// and digit the cookie consumes, never past the end of the text.
cookie_value cookie_lookup(const cookie_line &line, const char *&p);
