// SITE ADDIP and SITE DELIP: the ident@host masks of a user.
#pragma once

void addip(int code, char *text);
void delip(int code, char *text);
