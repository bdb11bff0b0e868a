// SITE DELUSER and SITE READD: a user is marked deleted and gives its group
// slots back, or is made active again and takes them anew.
#pragma once

int deluser(int code, char *text);
void readd(int code, char *text);
