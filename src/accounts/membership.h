// The group tests the rest of the daemon asks: is this a group, is the user
// in it or its administrator, may an administrator act on a user, may the
// session enter a private path.
#pragma once
#include "accounts/userrec.h"

#include <string_view>
#include <vector>

struct acl_entry;

// 1 a group of the group list, 2 a private group (only with priv; with
// chgrp_priv too only when the session user has -chgrp-priv), 0 none. With
// exact 0 names compare without case and the stored spelling is copied back
// over the name.
int isgroup(char *name, int priv, int chgrp_priv, int exact);
// 1 when ug holds the name in a group or private-group slot.
int isingroup(const char *name);
// 1 when rec holds the group in a slot marked as administered.
int isgadmin(const user_rec *rec, const char *group);
// 1 with the session user's first administered group copied to dst (16 bytes).
int first_gadmin_group(char *dst);
// Whether admin may act on target: -1 admin has no gadmin flag, 0 no, 1 yes,
// 2 (mode 1) or 3 (mode 2) the group account file could not be locked.
// Modes 1 and 2 leave that file locked and loaded in gf on success.
int is_gadmin_of(user_rec *admin, user_rec *target, int mode);
// 1 when target is a siteop and admin is not: such an account is out of a
// group administrator's reach whatever groups they share.
int siteop_out_of_reach(const user_rec *admin, const user_rec *target);
// 1 when the privpath lines let the session user at the path.
int check_gpath(const char *path);
// The privpath lines read once for a walk over many paths (a listing of the
// directory log), each line's verdict for the session user worked out the
// first time a path falls under it. visible() answers as check_gpath does.
class gpath_rules {
public:
    gpath_rules();
    bool visible(std::string_view path) const;
    // A path below the directory is hidden from the session user: moving or
    // removing the directory would take that path out from under its rule.
    bool hides_below(std::string_view dir) const;

private:
    struct rule {
        std::string_view prefix;
        acl_entry *entry;
        mutable int verdict; // -1 not yet asked
    };
    std::vector<rule> rules_;
};
// Re-reads the site group file into the group list.
void load_groups();
// Group slots fill from slot 0 on: close the gaps, marks moving with their
// slots; with privs the private-group slots too.
void compact_groups(user_rec *u, bool privs);
