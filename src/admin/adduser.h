// SITE ADDUSER and SITE GADDUSER: a passwd entry, a user account file made
// from a template, and the first IP masks of a new user.
#pragma once

int adduser(int code, const char *group, char *text);
