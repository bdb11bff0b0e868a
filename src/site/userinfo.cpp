// One user or group shown through the site's templates: SITE USER name,
// SITE STATS, SITE FLAGS, SITE SEEN and SITE GRP. The cookies read the
// session record, so another user's record stands in it while its texts
// are rendered.
#include "site/userinfo.h"

#include "accounts/groupfile.h"
#include "accounts/grouprec.h"
#include "accounts/membership.h"
#include "accounts/rights.h"
#include "accounts/userlock.h"
#include "accounts/userrec.h"
#include "accounts/userscan.h"
#include "accounts/usertext.h"
#include "process/config.h"
#include "process/globals.h"
#include "process/strnames.h"
#include "process/util.h"
#include "session/access.h"
#include "texts/message.h"
#include "wire/reply.h"

#include <cstring>
#include <ctime>
#include <strings.h>

namespace {

// The first word of a command text, cut to a user or group name's width.
std::string first_word(const char *text, const char *none = "") {
    // next_word takes a writable pointer, so the text is copied first; a null text reads as empty.
    std::string copy = text ? text : "";
    char *rest = copy.data();
    const char *w = next_word(&rest);
    std::string word = w ? w : none;
    // Names are cut to 23 characters; a 30-character word keeps its first 23.
    if (word.size() > 23) word.resize(23);
    return word;
}

bool is_self(const std::string &name) { return name == field(uf.name); }

bool allowed(const char *right) { return has_access(right, 1, 0, nullptr) != 0; }

} // namespace

void showuser(int code, char *text) {
    std::string name = first_word(text);
    if (!isuser(name.c_str())) {
        stringreply(code, str::text_user_missing, 0, name.c_str());
        return;
    }
    // A non-zero return is a failure; otherwise the named record is in ug, which is_gadmin_of and
    // the templates read from here on.
    if (load_userfile(name.c_str())) {
        stringreply(code, str::no_such_user, 0, name.c_str());
        return;
    }
    bool self = is_self(name);
    // Only the value 1 lets another user be shown without the -userothers right, while any
    // non-zero value is needed for the comment and extra texts.
    int admin = is_gadmin_of(&uf, &ug, 0);
    // Someone the session user may not see is answered like no user at all.
    if (admin != 1 && !self && !allowed("-userothers")) {
        stringreply(code, str::text_user_missing, 0, name.c_str());
        return;
    }
    bool comment = admin != 0 && allowed("-usercomment");
    bool extra = admin != 0 && (self || allowed("-userextra"));
    {
        // While `as` lives, ug stands as the session record so the templates' cookies show the
        // looked-up user; the scope closes before the final reply.
        session_user_as as(ug);
        if (comment) show_text(code, "user.comment");
        // Only a missing user.txt is reported; a missing comment or extra text passes silently.
        if (!show_text(code, "user.txt")) stringreply(code, str::user_text_missing, 1);
        if (extra) show_text(code, "user.extra");
    }
    stringreply(code, str::command_ok, 0);
}

void show_xferstats(int code, const char *text) {
    std::string name = first_word(text);
    if (name.empty() || !isuser(name.c_str())) {
        stringreply(code, str::existing_user_needed, 0);
        return;
    }
    if (load_userfile(name.c_str())) {
        stringreply(code, str::no_such_user, 0, name.c_str());
        return;
    }
    if (!is_self(name) && is_gadmin_of(&uf, &ug, 0) != 1 && !allowed("-userothers")) {
        stringreply(code, str::existing_user_needed, 0);
        return;
    }
    // SECTION and CSECTION are globals the stats texts read; they are saved here and restored once
    // every section has been rendered.
    int section = SECTION, credit_section = CSECTION;
    {
        session_user_as as(ug);
        acl_entry *cursor = nullptr;
        // Each stat_section entry with a name and a second argument renders one text, up to
        // MAX_SECTIONS; the first incomplete entry ends the loop. With entries "DEFAULT …" and
        // "MP3 … yes", section 0 renders "user.stats" and section 1 "MP3user.stats" with credit
        // section 1.
        for (int i = 0; i < MAX_SECTIONS; ++i) {
            acl_entry *e = getaclentry("stat_section", &cursor);
            if (!e || !e->arg[0] || !e->arg[1]) break;
            SECTION = i;
            // Only a third argument of "yes" gives the section its own credits; otherwise credits
            // come from section 0.
            CSECTION = e->arg[2] && !strcasecmp(e->arg[2], "yes") ? i : 0;
            show_text(code, "%suser.stats", strcmp(e->arg[0], "DEFAULT") ? e->arg[0] : "");
        }
    }
    SECTION = section;
    CSECTION = credit_section;
    stringreply(code, str::command_ok, 0);
}

void display_flags(const char *text) {
    const int code = 200;
    // With no word, the session user's own name is used.
    std::string name = first_word(text, uf.name);
    if (!is_self(name) && !isuser(name.c_str())) {
        stringreply(code, str::existing_user_needed, 0);
        return;
    }
    if (load_userfile(name.c_str())) {
        stringreply(code, str::no_such_user, 0, name.c_str());
        return;
    }
    // A zero level refuses, and the reply names the session user's first group.
    if (is_gadmin_of(&uf, &ug, 0) == 0) {
        stringreply(code, str::own_group_users_only, 0, uf.groups[0]);
        return;
    }
    {
        session_user_as as(ug);
        show_text(code, "flags.txt");
    }
    stringreply(code, str::command_ok, 0);
}

void seen_user(int code, char *text) {
    std::string name = first_word(text);
    if (!isuser(name.c_str())) {
        stringreply(code, str::text_user_missing, 0, name.c_str());
        return;
    }
    time_t last;
    // The session user's own record is not reloaded; its last login is read from uf.
    if (is_self(name)) {
        last = static_cast<time_t>(uf.last_login);
    } else if (load_userfile(name.c_str())) {
        stringreply(code, str::no_such_user, 0, name.c_str());
        return;
    } else {
        last = static_cast<time_t>(ug.last_login);
    }
    // when stays empty if ctime_r fails, so the reply then carries no time.
    char when[64] = "";
    char buf[32];
    if (ctime_r(&last, buf)) kv_strncpy(when, buf, sizeof when);
    stringreply(code, str::user_last_seen, 0, name.c_str(), trim(when));
}

void showgroup(int code, char *text) {
    char group[24];
    // The group name is cut to fit the 24-byte buffer, and "unknown" is used when no word is
    // given.
    kv_strncpy(group, first_word(text, "unknown").c_str(), sizeof group);
    if (!isgroup(group, 0, 0, 0)) {
        stringreply(code, str::no_such_group_admin, 0, group);
        return;
    }
    // Only a session user with the group-admin flag is limited to the groups isgadmin accepts;
    // others go on.
    if (has_type(uf.flags, FLAG_GADMIN) && !isgadmin(&uf, group)) {
        stringreply(code, str::not_allowed, 0);
        return;
    }
    if (load_groupfile(group)) {
        stringreply(code, str::groupfile_unreadable, 0, group);
        return;
    }
    if (allowed("-groupcomment")) show_text(code, "group.comment");
    if (!show_text(code, "group.txt")) lreply(code, "%s", "Couldn't find group.txt!");
    stringreply(code, str::command_ok, 0);
}
