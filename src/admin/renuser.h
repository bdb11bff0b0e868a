// SITE RENUSER: a user who is not online gets a new name in the passwd file
// and a user account file of that name.
#pragma once

void renuser(int code, char *text);
