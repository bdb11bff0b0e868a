// Inside the cookie renderer: the value a cookie letter stands for, before
// the site's printf spec is applied to it.
#pragma once
#include "texts/cookie.h"

#include <ctime>
#include <string>

struct cookie_value {
    enum kind_t { text, integer, number, nothing, unknown } kind = unknown;
    std::string s;
    long long i = 0;
    double d = 0;

    static cookie_value of_text(std::string v) { cookie_value c; c.kind = text; c.s = std::move(v); return c; }
    static cookie_value of_int(long long v) { cookie_value c; c.kind = integer; c.i = v; return c; }
    static cookie_value of_number(double v) { cookie_value c; c.kind = number; c.d = v; return c; }
    static cookie_value none() { cookie_value c; c.kind = nothing; return c; }
};

// A time as the 24-character ctime text, without its line feed.
std::string cookie_ctime(time_t t);

// What every cookie of one line sees.
struct cookie_line {
    const cookie_env &env;
    time_t now;                     // taken once per line
    const struct stat *file_status;
};

// Looks up the cookie whose letter *p points at; *p moves past every letter
// and digit the cookie consumes, never past the end of the text.
cookie_value cookie_lookup(const cookie_line &line, const char *&p);
// The slot families (W, N, K, L, o, G, Z, g); unknown when `family` is none.
cookie_value cookie_slot_lookup(cookie_context &slots, char family, const char *&p);
// The user family (I); *p points after the "I".
cookie_value cookie_user_lookup(const cookie_line &line, const char *&p);
