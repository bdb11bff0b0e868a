// Oneliners: short public remarks kept in <datapath>/logs/oneliners.log.
#pragma once
#include "site/records.h"

#include <string>

// The number of remarks shown from the `oneliners` line; 0 when it is off.
int oneliners_shown();
std::string oneliners_path();
// The record SITE ONEL stores for the session user.
oneliner_rec make_oneliner(const char *text, int32_t when);

int show_oneliners(int code);
int add_oneliner(char *text);
