// SITE CHANGE on several users: a list of names, every user, or the members
// of a group.
#pragma once

int ufchange_mult(char *text);
int ufchange_all(char *text);
int ufchange_grp(char *text);
