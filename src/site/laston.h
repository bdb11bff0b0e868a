// SITE LASTON and the %LASTON directive, and the last-online record that the
// session end adds for this session.
#pragma once
#include "db/records.h"

#include <string>

// Filters of SITE LASTON: "[count] [-user] [=group] [xL]".
struct laston_filter {
    int count = 0; // 0: not given
    std::string user, group;
    char activity = 0;
};
laston_filter parse_laston_args(const char *args);
bool laston_wanted(const laston_filter &f, const laston_rec &r);

int show_lastonline(int code, const char *args);
// The record of this session, when the `lastonline` mode records it.
void add_lastonline();
