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

// What every cookie of one line sees.
struct cookie_line {
    const cookie_env &env;
    time_t now;                     // taken once per line
    const struct stat *file_status;
};

