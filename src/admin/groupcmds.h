// SITE GROUP, SITE CHGRP and SITE CHGADMIN: joining and leaving groups,
// memberships set by administrators, and group administrator marks.
#pragma once

// SITE handlers.
void list_groups(int code);                 // SITE GROUP
void setgroup(int code, char *text);        // SITE GROUP name
void sgroup(int code, char *text);          // SITE CHGRP
void changegroupadmin(int code, char *text); // SITE CHGADMIN
// Group and private-group slots of ug as continuation lines; mode 1 names
// the user (another user), mode 0 the session user.
void list_user_groups(int code, int mode);
