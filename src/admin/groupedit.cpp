// SITE GRPADD, GRPNFO, GRPREN and GRPDEL: the groups of the site, kept in
// step in the site group file and in the group account files.
#include "admin/groupedit.h"

#include "accounts/groupfile.h"
#include "accounts/grouplock.h"
#include "accounts/grouprec.h"
#include "accounts/grp.h"
#include "accounts/membership.h"
#include "accounts/passwd.h"
#include "accounts/rights.h"
#include "accounts/userlock.h"
#include "accounts/userrec.h"
#include "accounts/usertext.h"
#include "admin/changebatch.h"
#include "admin/useradmin.h"
#include "process/globals.h"
#include "process/log.h"
#include "process/signals.h"
#include "process/strnames.h"
#include "process/util.h"
#include "wire/reply.h"

#include <cstring>
#include <string>
#include <strings.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t typed_name_max = 20; // characters of a typed name looked at
constexpr size_t name_max = 15;
constexpr size_t desc_max = 40;

bool printable(char c) { return c >= 0x20 && c < 0x7f; }

// The characters of `s` that may stand in a group file field, at most `max`.
std::string keep_printable(std::string_view s, size_t max) {
    std::string out;
    for (char c : s) {
        if (out.size() == max) break;
        if (printable(c) && c != ':') out += c;
    }
    return out;
}

std::string group_file(const std::string &name) { return std::string(datapath) + "/groups/" + name; }

// Replaces or appends the line of the working values: 0, or 1 with the
// group file released.
int grp_update(const gr_entry &e) {
    if (gr_update(&e)) return 0;
    gr_unlock();
    return 1;
}

// Every command ends with the group list read afresh, read-only.
int finish(int result) {
    if (gr_is_open()) gr_unlock();
    load_groups();
    commandret = result;
    return result;
}

// The first blank-ended word of text, cut at its first character that
// cannot stand in a name, and what follows the blank.
std::string first_word(const char *text, const char **after) {
    const char *blank = strchr(text, ' ');
    *after = blank ? blank + 1 : text + strlen(text);
    std::string word;
    for (const char *p = text; p != blank && *p && word.size() < typed_name_max; ++p) {
        if (!printable(*p) || *p == ':') break;
        word += *p;
    }
    return word;
}

// A name a new group may not take is answered (333 its length, 317 the rest).
bool refuse_new_name(int code, const std::string &name) {
    int bad = check_new_name(name.c_str());
    if (!bad) return false;
    if (bad == 2) stringreply(code, str::group_name_length, 0);
    else stringreply(code, str::group_name_invalid, 0, name.c_str());
    commandret = 1;
    return true;
}

// The final reply goes out once the group file is let go: a client that
// goes on at once must not find it still locked.
int reply_and(int code, int number, int result, const char *arg = nullptr) {
    finish(result);
    if (arg) stringreply(code, number, 0, arg);
    else stringreply(code, number, 0);
    return result;
}

} // namespace

int open_files() {
    if (gr_is_open()) gr_close();
    if (!gr_lock()) {
        error_log("Unable to lock group file");
        return 1;
    }
    if (!gr_open(2)) {
        error_log("Unable to open group file");
        gr_unlock();
        return 1;
    }
    return 0;
}

int close_files() {
    int ok = gr_is_open() ? gr_close() : 1;
    gr_unlock();
    if (ok) return 0;
    error_log("Unable to close group file");
    return 1;
}

int check_new_name(const char *name) {
    size_t len = strlen(name);
    if (len == 0 || len > name_max) return 2;
    for (const char *p = name; *p; ++p)
        if (!printable(*p) || *p == ':' || *p == ' ' || *p == '/') return 1;
    // Names that would address something other than a group's own file, or
    // hide it among the dot files of the groups directory.
    if (name[0] == '.' || strncasecmp(name, "default.", 8) == 0) return 1;
    if (len >= 5 && strcasecmp(name + len - 5, ".lock") == 0) return 1;
    return 0;
}

int find_new_gid(const std::vector<const gr_entry *> &list, const char *name, int *gid) {
    int candidate = 100;
    for (const gr_entry *e : list) {
        if (e->gr_name == name) return 1;
        if (e->gr_gid >= candidate && e->gr_gid <= 60000) candidate = e->gr_gid + 100;
    }
    if (candidate != 60100) {
        *gid = candidate;
        return 0;
    }
    // The top is taken: the lowest free multiple of 100.
    for (candidate = 100; candidate <= 60000; candidate += 100) {
        bool taken = false;
        for (const gr_entry *e : list) taken = taken || e->gr_gid == candidate;
        if (!taken) {
            *gid = candidate;
            return 0;
        }
    }
    *gid = 60000;
    return 1;
}

int group_busy(int gid) {
    if (!pw_open(0)) return 0;
    int busy = 0;
    pw_rewind();
    while (const pw_entry *e = pw_next())
        if (static_cast<int>(e->pw_gid) == gid) busy = 1;
    pw_close();
    return busy;
}

namespace {

// Kept whole in the group file, a description the account file can't
// hold would make the two tell different descriptions.
bool refuse_description(int code, const std::string& desc) {
    if (account_text_ok(desc)) return false;
    stringreply(code, str::invalid_value, 0);
    commandret = 1;
    return true;
}

} // namespace

void groupadd(int code, char *text) {
    std::string_view all(text ? text : "");
    size_t blank = all.find(' ');
    std::string name = keep_printable(all.substr(0, blank), typed_name_max);
    std::string desc = keep_printable(blank == std::string_view::npos ? "" : all.substr(blank + 1), desc_max);
    if (desc.empty()) desc = name;
    if (refuse_new_name(code, name) || refuse_description(code, desc)) return;
    root_section root;
    if (open_files()) return (void)reply_and(code, str::groupfile_busy, 1);
    char probe[sizeof gf.name];
    kv_strncpy(probe, name.c_str(), sizeof probe);
    if (isgroup(probe, 1, 0, 0)) return (void)reply_and(code, str::group_exists, 1, name.c_str());
    if (load_groupfile("default.group")) return (void)reply_and(code, str::template_unreadable, 1, name.c_str());
    group_rec g = gf;
    gr_entry e;
    e.gr_name = name;
    e.gr_passwd = desc;
    // No free gid is a group file that cannot take the line.
    if (find_new_gid(gr_entries(), name.c_str(), &e.gr_gid)) return (void)reply_and(code, str::groupfile_not_updated, 1);
    // The account file comes first: a group line never names a group whose
    // account file could not be made (slot counting would fail on it).
    set_field(g.name, name);
    set_field(g.comment, strprintf("Added by %s", uf.name));
    set_field(g.description, desc);
    if (create_groupfile(g)) return (void)reply_and(550, str::userfile_write_failed, 1, name.c_str());
    if (grp_update(e)) {
        unlink(group_file(name).c_str());
        return (void)reply_and(code, str::groupfile_not_updated, 1);
    }
    if (close_files()) {
        unlink(group_file(name).c_str());
        return (void)reply_and(code, str::groupfile_write_failed, 1);
    }
    kv_log(2, "sysop.log", "'%.23s' added group (%.15s)", uf.name, name.c_str());
    finish(0);
    stringreply(code, str::group_added, 0, name.c_str());
}

void groupdesc(int code, char *text) {
    const char *after = nullptr;
    std::string word = first_word(text ? text : "", &after);
    if (has_type(uf.flags, FLAG_GADMIN) && word != field(uf.groups[0])) {
        stringreply(code, str::describe_own_group_only, 0);
        commandret = 1;
        return;
    }
    std::string desc = keep_printable(after, desc_max);
    if (desc.empty()) {
        stringreply(code, str::no_description, 0);
        commandret = 1;
        return;
    }
    if (refuse_description(code, desc)) return;
    root_section root;
    if (open_files()) return (void)reply_and(code, str::groupfile_busy, 1);
    char name[typed_name_max + 1];
    kv_strncpy(name, word.c_str(), sizeof name);
    const gr_entry *found = gr_locate(name);
    if (!found) return (void)reply_and(code, str::no_such_group_admin, 1, name);
    gr_entry e = *found;
    e.gr_passwd = desc;
    // The account file takes the description first and is put back when the
    // group file cannot follow: the two never tell different descriptions.
    if (lockload_groupfile(name)) {
        unlock_groupfile(name);
        return (void)reply_and(code, str::groupfile_lock_failed, 1);
    }
    group_rec g = gf;
    set_field(g.description, desc);
    slot_change staged;
    if (staged.write(gf, g)) return (void)reply_and(550, str::userfile_write_failed, 1, name);
    int refusal = grp_update(e) ? str::groupfile_not_updated : close_files() ? str::groupfile_write_failed : 0;
    staged.settle(refusal == 0);
    if (refusal) return (void)reply_and(code, refusal, 1);
    kv_log(2, "sysop.log", "'%.23s' changed groupnfo of (%.15s) to (%.40s)", uf.name, name, desc.c_str());
    finish(0);
    stringreply(code, str::group_description_changed, 0, name);
}

void groupdel(int code, char *text) {
    char name[typed_name_max + 1];
    kv_strncpy(name, text ? text : "", sizeof name);
    root_section root;
    if (open_files()) return (void)reply_and(code, str::groupfile_busy, 1);
    const gr_entry *found = gr_locate(name);
    if (!found) return (void)reply_and(code, str::no_such_group_admin, 1, name);
    if (group_busy(found->gr_gid)) return (void)reply_and(code, str::group_still_primary, 1, name);
    if (!gr_remove(name)) return (void)reply_and(code, str::group_remove_failed, 1);
    if (close_files()) return (void)reply_and(code, str::groupfile_write_failed, 1);
    // A stored name with a "/" is no file of ours to remove.
    if (strchr(name, '/') || unlink(group_file(name).c_str()) != 0)
        lreply(code, "!HUnable to remove the groupfile for %s.!0", name);
    kv_log(2, "sysop.log", "'%.23s' deleted group (%.15s)", uf.name, name);
    finish(0);
    stringreply(code, str::group_deleted, 0, name);
}

namespace {

// Every user slot that names the old group gets the new name; templates
// only warn, one line per slot. False when the users directory is missing.
bool rename_in_users(int code, const char *old, const char *now) {
    std::string dir = std::string(datapath) + "/users";
    std::vector<std::string> names;
    if (!account_names(dir, names, true)) return false;
    for (const std::string &n : names) {
        if (n.size() >= sizeof ug.name || lockload_userfile(n.c_str())) {
            unlock_userfile(n.c_str());
            continue;
        }
        bool is_template = strncmp(n.c_str(), "default.", 8) == 0;
        bool changed = false;
        for (auto &slot : ug.groups) {
            if (!slot[0] || field(slot) != old) continue;
            if (is_template) {
                lreply(code, "WARNING : The file '%s' won't be changed since its a template file!", n.c_str());
                continue;
            }
            set_field(slot, now);
            changed = true;
        }
        // The group is renamed already; a member whose file cannot follow
        // is named, so that the admin can set its slot by hand.
        if (!changed) unlock_userfile(n.c_str());
        else if (update_user(&ug)) stringreply(code, str::userfile_write_failed, 1, n.c_str());
    }
    return true;
}

} // namespace

void group_rename(int code, char *text) {
    std::string all(text ? text : "", 0, 4096);
    char *rest = all.data();
    char *old_word = next_word(&rest);
    char *new_word = next_word(&rest);
    if (!new_word) {
        stringreply(code, str::grpren_names_needed, 0);
        commandret = 1;
        return;
    }
    std::string now(new_word, strnlen(new_word, typed_name_max));
    if (refuse_new_name(code, now)) return;
    root_section root;
    if (open_files()) return (void)reply_and(code, str::groupfile_busy, 1);
    char old[typed_name_max + 1];
    kv_strncpy(old, old_word, sizeof old);
    if (!gr_locate(old)) return (void)reply_and(code, str::no_such_group_admin, 1, old);
    char probe[typed_name_max + 1];
    kv_strncpy(probe, now.c_str(), sizeof probe);
    // Only the case of the name may change: then the test is exact.
    if (isgroup(probe, 1, 0, strcasecmp(old, probe) == 0)) return (void)reply_and(code, str::group_exists, 1, now.c_str());
    if (lockload_groupfile(old)) {
        unlock_groupfile(old);
        return (void)reply_and(code, str::groupfile_lock_failed, 1);
    }
    // The account file under the new name is made before anything is
    // renamed, and the old one goes only once the group file names the
    // group anew: at every step the group has its counters in some file.
    group_rec g = gf;
    set_field(g.name, now);
    if (create_groupfile(g)) {
        unlock_groupfile(old);
        return (void)reply_and(550, str::userfile_write_failed, 1, now.c_str());
    }
    int refusal = !gr_rename(old, now.c_str()) ? str::groupfile_not_updated : close_files() ? str::groupfile_write_failed : 0;
    if (refusal) {
        unlink(group_file(now).c_str());
        unlock_groupfile(old);
        return (void)reply_and(code, refusal, 1);
    }
    if (unlink(group_file(old).c_str()) != 0)
        error_log("Unable to remove the old groupfile %s after renaming it to %s", old, now.c_str());
    unlock_groupfile(old);
    if (!rename_in_users(code, old, now.c_str())) {
        std::string dir = std::string(datapath) + "/users";
        return (void)reply_and(code, str::dir_open_failed, 1, dir.c_str());
    }
    kv_log(2, "sysop.log", "'%s' changed group name of (%s) to (%s)", uf.name, old, now.c_str());
    finish(0);
    stringreply(code, str::group_renamed, 0, old, now.c_str());
}
