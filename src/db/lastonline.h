// The last-online log: one record per ended session in
// <datapath>/logs/laston.log, listed newest first by SITE LASTON.
#pragma once
#include "db/records.h"

#include <string>

std::string laston_path();
// Whether a session is recorded under the `lastonline` mode.
bool laston_records(int mode, const char stats[6], bool timed_out);
// The six activity letters of the session ("UDLTAN", "-" where not).
void laston_letters(char out[6], bool up, bool down, bool lost, bool timeout, bool added, bool nuked);
// The `lastonline` line: mode and the default count; null when off.
struct acl_entry;
acl_entry *laston_line();
// Appends one record, as root (the log belongs to the site).
void laston_append(const laston_rec &r);
