// SITE USER without a name and SITE USERS: the short list of user names and
// the detailed list of a class of users with their totals; and the deleted
// users that SITE READD offers.
#pragma once

int userlist(int code);
void list_detail(int code, const char *text);
int list_deleted_users(int code);
