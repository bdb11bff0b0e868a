// The last-online log: one record per ended session in
// <datapath>/logs/laston.log, listed newest first by SITE LASTON.
#pragma once
#include "site/records.h"

#include <string>

std::string laston_path();
// Whether a session is recorded under the `lastonline` mode.
bool laston_records(int mode, const char stats[6], bool timed_out);
// The six activity letters of the session ("UDLTAN", "-" where not).
void laston_letters(char out[6], bool up, bool down, bool lost, bool timeout, bool added, bool nuked);

// Filters of SITE LASTON: "[count] [-user] [=group] [xL]".
struct laston_filter {
    int count = 0; // 0: not given
    std::string user, group;
    char activity = 0;
};
laston_filter parse_laston_args(const char *args);
bool laston_wanted(const laston_filter &f, const laston_rec &r);

int show_lastonline(int code, const char *args);
void add_lastonline();
