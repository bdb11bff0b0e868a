// SITE PASSWD and SITE CHPASS: a new password into the site passwd file.
#include "admin/site_passwd.h"

#include "accounts/membership.h"
#include "accounts/passwd.h"
#include "accounts/password.h"
#include "accounts/rights.h"
#include "accounts/userlock.h"
#include "accounts/userrec.h"
#include "admin/passrules.h"
#include "process/signals.h"
#include "process/strnames.h"
#include "process/util.h"
#include "wire/reply.h"

#include <cstring>


namespace {

// The passwd part of the change, under the passwd lock: 0 changed.
int store_password(int code, const char *user, const char *password) {
    root_section root;
    int err = 0;
    const pw_entry *found = pw_edit_begin(user, &err);
    if (!found) {
        static const int numbers[] = {0, str::passwd_lock_failed, str::passwd_open_failed, str::passwd_user_not_found};
        stringreply(code, numbers[err], 1);
        return 1;
    }
    pw_entry e = *found;
    bool verbatim = has_type(uf.flags, FLAG_SITEOP) && (!strcmp(password, "*") || !strcmp(password, "@"));
    char hash[PW_HASH_LEN + 1];
    bool no_random = false;
    if (verbatim) {
        e.pw_passwd = password;
    } else if (pw_encrypt(password, hash, nullptr, &no_random)) {
        e.pw_passwd = hash;
    } else {
        if (no_random) reply(503, "error getting rand bytes");
        pw_edit_abort();
        return 1;
    }
    // The change counts only once the rewritten file is in place.
    if (!pw_edit_commit(&e)) {
        stringreply(code, str::passwd_not_updated, 1);
        return 1;
    }
    stringreply(code, str::password_changed, 1);
    return 0;
}

} // namespace

int userpass(int code, int flag, char *text) {
    char *rest = text ? text : const_cast<char *>("");
    char *word = next_word(&rest);
    if (!word) {
        stringreply(code, str::no_user_name, 1);
        return 1;
    }
    char user[24];
    kv_strncpy(user, word, sizeof user);
    char *password = next_word(&rest);
    if (!password) {
        stringreply(code, str::no_password, 1);
        return 1;
    }
    cut_new_password(code, password);
    bool verbatim = flag == 1 && has_type(uf.flags, FLAG_SITEOP) &&
                    (!strcmp(password, "*") || !strcmp(password, "@"));
    if (verbatim) {
        stringreply(code, str::password_stored_unchecked, 1);
    } else if (!pass_rules_ok(password)) {
        rules_refusal(code);
        return 1;
    }
    if (load_userfile(user)) {
        stringreply(code, str::no_such_user, 1, user);
        return 1;
    }
    // Changing one's own password needs no administrator relation. Another
    // siteop's password would hand over the siteop's account, and with it
    // the right to raise one's own flags.
    if (flag == 1 && (is_gadmin_of(&uf, &ug, 0) == 0 || siteop_out_of_reach(&uf, &ug))) {
        stringreply(code, str::not_your_user, 1, user);
        return 1;
    }
    return store_password(code, user, password);
}
