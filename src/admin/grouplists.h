// SITE GROUPS and SITE GINFO: the groups of the site with their member
// counts, and one group's members with their statistics.
#pragma once

void list_available_groups(int code);       // SITE GROUPS
void groupinfo(int code, const char *group); // SITE GINFO
