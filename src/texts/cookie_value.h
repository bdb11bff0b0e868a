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

// Figures of the online table that cookies print but the session layer,
// above the renderer, computes: a user's sessions, a slot's transfer speed
// and the sessions online (hidden ones filtered or not). The session layer
// installs them (session/online_who.cpp); unset, they read as 0.
struct online_figures {
    int (*sessions_of)(const char *user);
    double (*slot_speed)(int slot);
    int (*users_online)(int hidden_filter);
};
void set_online_figures(const online_figures &figures);
const online_figures &cookie_online_figures();
