// Oneliners: short public remarks kept in <datapath>/logs/oneliners.log.
#pragma once
#include "db/records.h"

#include <string>

// The number of remarks shown from the `oneliners` line; 0 when it is off.
int oneliners_shown();
std::string oneliners_path();
// The record SITE ONEL stores for the session user.
oneliner_rec make_oneliner(const char *text, uint32_t when);

// Remarks longer than the record's field are cut to it.
constexpr size_t kRemarkMax = sizeof(oneliner_rec::message);
// Appends one record, as root (the log belongs to the site); true when the
// whole record was written.
bool oneliner_append(const oneliner_rec &rec);
