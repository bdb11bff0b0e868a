// SITE NUKES and SITE UNNUKES: the newest nukes and unnukes of the nuke log.
#pragma once

int list_nukes(int code, const char *count);
int list_unnukes(int code, const char *count);
