// One user or group shown through the site's templates: SITE USER name,
// SITE STATS, SITE FLAGS, SITE SEEN and SITE GRP. The cookies read the
// session record, so another user's record stands in it while its texts
// are rendered.
#pragma once

void showgroup(int code, char *text);
void showuser(int code, char *text);
void show_xferstats(int code, const char *text);
void display_flags(const char *name);
void seen_user(int code, char *text);
