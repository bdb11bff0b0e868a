// Finding, locking, loading and rewriting user account files (the lock and
// rewrite mechanics are shared with group account files, see acctfile.h).
#include "accounts/userlock.h"

#include "accounts/acctfile.h"
#include "accounts/passwd.h"
#include "accounts/rights.h"
#include "accounts/userfile.h"
#include "accounts/userrec.h"
#include "accounts/usertext.h"
#include "process/globals.h"
#include "process/log.h"
#include "process/util.h"

#include <cstring>
#include <strings.h>
#include <sys/stat.h>
#include <vector>

namespace {

// No check of its own on the name; the public entry points below filter it first through isuser or
// safe_name.
std::string user_path(const char *name) { return std::string(datapath) + "/users/" + name; }
std::string lock_path(const char *name) { return user_path(name) + ".lock"; }

// A name that can only ever address a file inside the users directory.
bool safe_name(const char *name) { return name && *name && !strchr(name, '/'); }

} // namespace

// A name ending in ".lock" (any case) or holding '/', ':', '\\', a quote or '%' gives 0 before any
// file system access; otherwise the file must exist and be regular, so "bob.lock" gives 0 even
// when that file exists.
int isuser(const char *name) {
    if (!name) return 0;
    size_t len = strlen(name);
    if (len >= 5 && strcasecmp(name + len - 5, ".lock") == 0) return 0;
    if (strpbrk(name, "/:\\'%")) return 0;
    struct stat st;
    return stat(user_path(name).c_str(), &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}

int wait_for_unlock(const char *name) { return acct_wait_for_unlock(lock_path(name), name); }

int lock_userfile(const char *name) {
    // A name that is not a user gives 1 without any lock file being made.
    if (!isuser(name)) return 1;
    return acct_lock(lock_path(name), name);
}

int lock_userfile_patiently(const char *name) {
    if (!isuser(name)) return 1;
    // The same lock with the long wait kLockWaitLongMs.
    return acct_lock(lock_path(name), name, kLockWaitLongMs);
}

void unlock_userfile(const char *name) {
    // Only names passing safe_name reach acct_unlock, so an empty or slash-holding name removes
    // nothing.
    if (safe_name(name)) acct_unlock(lock_path(name));
}

namespace {

// The checks every load ends with: an account cannot be anonymous and an
// operator or group administrator at once.
bool flags_consistent() {
    if (has_type(ug.flags, FLAG_ANONYMOUS) && (has_type(ug.flags, FLAG_SITEOP) || has_type(ug.flags, FLAG_GADMIN))) {
        error_log("Err : tried to load userfile for \"%s\" with both anonymous and siteop or gadmin flag",
               ug.name);
        return false;
    }
    return true;
}

// The start of every load: ug cleared but for the name, and the file's text.
bool read_account(const char *name, std::string& text) {
    // Clearing first frees ug's previous mask chain and zeroes the name, which is then set again
    // (cut to 24 characters).
    clear_user_struct(&ug);
    kv_strncpy(ug.name, name ? name : "", sizeof ug.name);
    return safe_name(ug.name) && acct_read(user_path(ug.name), "Userfile", ug.name, text) == 0;
}

} // namespace

int load_userfile(const char *name) {
    std::string text;
    if (!read_account(name, text)) return 1;
    int sections = userfile_sections();
    // TAGLINE and USER keep the whole rest of the line, blanks included; every other line is cut
    // into at most 31 words (keyword plus 30 values).
    acct_lines(text, [sections](const std::string &keyword, std::string &line, const std::string &rest) {
        if (keyword == "TAGLINE") {
            acct_text(ug.tagline, rest);
        } else if (keyword == "USER") {
            acct_text(ug.comment, rest);
        } else {
            std::vector<char *> words = acct_words(line, 31);
            userfile_parseval(words.data(), static_cast<int>(words.size()), sections);
        }
    });
    // On this failure ug stays filled, but uf is not refreshed.
    if (!flags_consistent()) return 1;
    // uf takes a copy only when the loaded account is the session user's own and that session user
    // is not anonymous.
    if (field(ug.name) == field(uf.name) && !has_type(uf.flags, FLAG_ANONYMOUS)) copy_user(&uf, &ug);
    return 0;
}

int load_user_masks(const char *name) {
    std::string text;
    if (!read_account(name, text)) return 1;
    acct_lines(
        text,
        [](const std::string &, std::string &line, const std::string &) {
            std::vector<char *> words = acct_words(line, 31);
            // Only FLAGS, IP and DNS lines reach here (the filter below), so the section count is
            // never used.
            userfile_parseval(words.data(), static_cast<int>(words.size()), 1); // no section lines
        },
        {"FLAGS", "IP", "DNS"});
    return flags_consistent() ? 0 : 1;
}

int lockload_userfile(const char *name) {
    if (lock_userfile(name)) return 1;
    return load_userfile(name);
}

int lockload_userfile_patiently(const char *name) {
    if (lock_userfile_patiently(name)) return 1;
    return load_userfile(name);
}

bool own_anonymous_record(const char *name) {
    return logged_in && has_type(uf.flags, FLAG_ANONYMOUS) && field(uf.name) == std::string_view(name);
}

namespace {

int write_record(user_rec *u, const char *name, acct_rewrite_tail *tail, acct_file file = acct_file::existing) {
    if (!safe_name(name)) return 1;
    int result = acct_rewrite(user_path(name), format_userfile(u), "userfile", tail, file);
    // After a successful write of the account that pw names, from a record other than uf, uf takes
    // a copy so the session sees what was written.
    if (result == 0 && !pw.pw_name.empty() && pw.pw_name == name && u != &uf) copy_user(&uf, u);
    return result;
}

} // namespace

int write_userfile(user_rec *u) {
    char name[sizeof u->name];
    kv_strncpy(name, u->name, sizeof name);
    // Nothing is written for the anonymous session's own record.
    if (own_anonymous_record(name)) return user_kept_anonymous;
    return write_record(u, name, nullptr) == 0 ? user_written : user_write_failed;
}

int update_user(user_rec *u, bool durable) {
    char name[sizeof u->name];
    kv_strncpy(name, u->name, sizeof name);
    acct_rewrite_tail tail; // finished once the lock below is given back
    int result = own_anonymous_record(name)              ? user_kept_anonymous
                 : write_record(u, name, &tail) == 0 ? user_written
                                                     : user_write_failed;
    // With durable false the tail does not wait for the disk.
    if (!durable) tail.skip_sync();
    // The lock is released whatever the result, the kept-anonymous case included.
    unlock_userfile(name);
    return result;
}

int create_userfile(user_rec *u) {
    char name[sizeof u->name];
    kv_strncpy(name, u->name, sizeof name);
    // Made as a new file; the 0 or 1 of write_record is returned as it is, and the lock is
    // released even on failure.
    int result = write_record(u, name, nullptr, acct_file::anew);
    unlock_userfile(name);
    return result;
}
