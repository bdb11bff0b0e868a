// A throw-away site with a groups directory and a site group file.
#pragma once
#include "accounts/grouprec.h"
#include "accounts/grp.h"
#include "accounts/userrec.h"
#include "temp_site.h"

#include <functional>
#include <string>
#include "accounts/userfile.h"

class GroupSite : public TempSite {
protected:
    void SetUp() override {
        TempSite::SetUp();
        mkdir((dir + "/groups").c_str(), 0755);
        kv_strncpy(grp_path, (dir + "/group").c_str(), sizeof grp_path);
        reset_list();
        put("group", "Staff:The staff:101:\nusers:Default users:100:0\n");
    }
    void TearDown() override {
        reset_list();
        TempSite::TearDown();
    }
    // An account file written by the account writer, after `edit`.
    void user(const std::string &name, const std::function<void(user_rec &)> &edit) {
        user_rec u;
        init_user(&u);
        set_field(u.name, name);
        edit(u);
        put("users/" + name, format_userfile(&u));
        clear_user_struct(&u);
    }
    static void reset_list() {
        gr_unlock();
        if (gr_is_open()) gr_close();
    }
};
