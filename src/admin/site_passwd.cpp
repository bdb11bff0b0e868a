// SITE PASSWD and SITE CHPASS: a new password into the site passwd file.
#include "admin/site_passwd.h"
#include "accounts/passwd.h"
#include "accounts/password.h"
#include "accounts/userrec.h"
#include "wire/reply.h"
#include "accounts/rights.h"
#include "process/signals.h"
#include "process/util.h"
#include "accounts/userlock.h"
#include "accounts/membership.h"
#include "admin/passrules.h"

#include <cstring>


namespace {

// The passwd part of the change, under the passwd lock: 0 changed.
int store_password(int code, const char *user, const char *password) {
    root_section root;
    int err = 0;
    const pw_entry *found = pw_edit_begin(user, &err);
    if (!found) {
        static const int numbers[] = {0, 93, 94, 99};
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
        stringreply(code, 96, 1);
        return 1;
    }
    stringreply(code, 54, 1);
    return 0;
}

} // namespace

int userpass(int code, int flag, char *text) {
    char *rest = text ? text : const_cast<char *>("");
    char *word = next_word(&rest);
    if (!word) {
        stringreply(code, 240, 1);
        return 1;
    }
    char user[24];
    kv_strncpy(user, word, sizeof user);
    char *password = next_word(&rest);
    if (!password) {
        stringreply(code, 241, 1);
        return 1;
    }
    cut_new_password(code, password);
    bool verbatim = flag == 1 && has_type(uf.flags, FLAG_SITEOP) &&
                    (!strcmp(password, "*") || !strcmp(password, "@"));
    if (verbatim) {
        stringreply(code, 242, 1);
    } else if (!pass_rules_ok(password)) {
        rules_refusal(code);
        return 1;
    }
    if (load_userfile(user)) {
        stringreply(code, 370, 1, user);
        return 1;
    }
    // Changing one's own password needs no administrator relation. Another
    // siteop's password would hand over the siteop's account, and with it
    // the right to raise one's own flags.
    if (flag == 1 && (is_gadmin_of(&uf, &ug, 0) == 0 || siteop_out_of_reach(&uf, &ug))) {
        stringreply(code, 308, 1, user);
        return 1;
    }
    return store_password(code, user, password);
}
