// USER and PASS. The password decides whether the process takes the user's
// ids; from then on each check refuses in a fixed order, and every refusal
// but the per-user session limit ends the session. The checks read the user
// file without its lock; only the final count of the login is a locked
// read-modify-write, so the logins of one account do not queue behind each
// other's checks, and none of them is lost.
#include "session/login.h"

#include "accounts/masks.h"
#include "accounts/membership.h"
#include "accounts/password.h"
#include "accounts/pwreader.h"
#include "accounts/rights.h"
#include "accounts/userlock.h"
#include "accounts/usertext.h"
#include "db/online_shm.h"
#include "process/config.h"
#include "process/freespace.h"
#include "process/globals.h"
#include "process/bounded_wait.h"
#include "process/log.h"
#include "process/popen.h"
#include "process/realpath.h"
#include "process/strnames.h"
#include "process/util.h"
#include "session/access.h"
#include "session/ident.h"
#include "session/online.h"
#include "session/online_who.h"
#include "session/session.h"
#include "texts/cookie_store.h"
#include "texts/message.h"
#include "wire/reply.h"
#include "wire/tls.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

int askpasswd;
int login_attempts;
int ghostuser;
int color_mode = 1;

namespace {

bool have_pw;

// Fields of this session's online-table slot (none before one is claimed).
void slot_groupid(int gid) {
    if (online_rec *slot = my_slot()) slot->groupid = gid;
}

void forget_pw() {
    pw = pw_entry{};
    have_pw = false;
}

// The ids the process had before PASS took the user's, so that a refusal
// that keeps the connection can give them back.
struct saved_ids {
    bool saved = false;
    gid_t egid = 0;
    std::vector<gid_t> groups;
} before_login;

void save_ids() {
    if (before_login.saved) return;
    before_login.egid = getegid();
    int n = getgroups(0, nullptr);
    if (n > 0) {
        before_login.groups.resize(static_cast<size_t>(n));
        n = getgroups(n, before_login.groups.data());
        before_login.groups.resize(n > 0 ? static_cast<size_t>(n) : 0);
    }
    before_login.saved = true;
}

void restore_ids() {
    if (!before_login.saved) return;
    // Root again without a logged-in user: no privileged section applies.
    userid = 0;
    if (seteuid(0) != 0 || setegid(before_login.egid) != 0 ||
        setgroups(before_login.groups.size(), before_login.groups.data()) != 0) {
        error_log("Error: can't give back the ids after a refused login: %s", strerror(errno));
        dologout(logout_ok);
    }
    groupid = 0;
    slot_groupid(0);
}

// Counts the login into the file as it is now: other sessions of the
// account may have rewritten it since PASS read it. 0 written, 1 not, 2 the
// file could not be locked and loaded (the wait for its lock ends before
// the login's alarm would end the session).
int count_login(const std::string& name) {
    if (lockload_userfile_patiently(name.c_str()) != 0) {
        unlock_userfile(name.c_str()); // held when only the load failed
        return 2;
    }
    if (!disable_logintime_update) {
        ++ug.login_count;
        ug.last_login = logintime;
    }
    int written = update_user(&ug); // refreshes uf as well
    return written == user_kept_anonymous ? 0 : written; // an anonymous login counts in memory
}

void login_log(const char *what, const std::string& name) {
    if (loglogins == 2)
        kv_log(2, "login.log", "%.23s: disabled@disabled (disabled): %s", name.c_str(), what);
    else
        kv_log(2, "login.log", "%.23s: %s@%s (%s): %s", name.c_str(), authuser, remotehost, remoteip, what);
}

void log_login_line(const std::string& name) {
    std::string group(field(uf.groups[0])), tag(field(uf.tagline));
    if (bncused) {
        if (loglogins)
            kv_log(2, "login.log", "LOGIN: disabled@disabled (disabled) disabled \"%.23s\" \"%.15s\" \"%.64s\"",
                   name.c_str(), group.c_str(), tag.c_str());
        else
            kv_log(2, "login.log", "LOGIN: %s@%s (%s) %s \"%.23s\" \"%.15s\" \"%.64s\"", authuser, remotehost,
                   remoteip, bnchost, name.c_str(), group.c_str(), tag.c_str());
    } else {
        if (loglogins)
            kv_log(2, "login.log", "LOGIN: disabled@disabled (disabled) NONE \"%.23s\" \"%.15s\" \"%.64s\"",
                   name.c_str(), group.c_str(), tag.c_str());
        else
            kv_log(2, "login.log", "LOGIN: %s@%s (%s) NONE \"%.23s\" \"%.15s\" \"%.64s\"",
                   authenticated ? authuser : "<UNKNOWN>", remotehost, remoteip, name.c_str(), group.c_str(),
                   tag.c_str());
    }
}

// Password test of PASS step by step: true when accepted. A failure is
// answered here (or by check_email) and counted by the caller.
bool password_ok(const std::string& name, const char *password) {
    const std::string& stored = pw.pw_passwd;
    if (stored == "*") return true;
    if (stored == "@") return check_email(password) == 0;
    bool no_random = false;
    int mismatch = stored.empty() ? 1 : pw_check(name.c_str(), password, stored.c_str(), &no_random);
    if (no_random) reply(503, "error getting rand bytes");
    if (!mismatch) return true;
    login_log("Login failure.", name);
    stringreply(530, str::login_incorrect, 0);
    forget_pw();
    return false;
}

// The first welcome_msg line whose rights grant the user.
void show_welcome() {
    acl_entry *cur = nullptr;
    while (acl_entry *e = getaclentry("welcome_msg", &cur)) {
        if (!e->arg[0] || !e->arg[1]) break;
        if (has_access("welcome_msg", 1, 1, e)) {
            show_message(230, e->arg[0]);
            break;
        }
    }
}

bool site_shut_down() {
    acl_entry *cur = nullptr;
    acl_entry *e = getaclentry("shutdown", &cur);
    if (!e || !e->arg[0] || e->arg[0][0] == '0') return false;
    return !has_access("shutdown", 1, 0, e);
}

void set_idle_time() {
    if (uf.idle_time >= 0) {
        if (uf.idle_time != 0) maxtimeout = uf.idle_time;
        timeout = uf.idle_time;
    } else {
        timeout = defaulttimeout;
    }
    if (has_type(uf.flags, FLAG_IDLER)) timeout = 0;
    alarm(static_cast<unsigned>(timeout));
}

} // namespace

pw_entry *sgetpwnam(const char *name) {
    forget_pw();
    pw_entry *p = getpwnam(name);
    if (!p) return nullptr;
    pw = *p;
    have_pw = true;
    return &pw;
}

int check_email(const char *text) {
    const char *at = strchr(text, '@');
    size_t len = strlen(text);
    if (at && at != text && at != text + len - 1 && !strchr(at + 1, '@')) return 0;
    stringreply(530, str::email_password, 0);
    return 1;
}

void user(const char *arg) {
    std::string name = arg;
    // The ghost request belongs to this USER only, not to later attempts.
    ghostuser = !name.empty() && name[0] == '!';
    if (ghostuser) name.erase(0, 1);
    if (logged_in) {
        stringreply(530, str::already_logged_in, 0);
        return;
    }
    if (!sgetpwnam(name.c_str())) {
        stringreply(530, str::user_unknown, 0, name.c_str());
        askpasswd = 0;
        return;
    }
    const char *reject_key = tls_on_ctrl ? "userrejectsecure" : "userrejectinsecure";
    if (has_access_user(reject_key, name.c_str())) {
        stringreply(530, tls_on_ctrl ? str::secure_login_refused : str::secure_login_required, 0, name.c_str());
        forget_pw();
        askpasswd = 0;
        return;
    }
    set_environ_user(name.c_str());
    stringreply(331, str::password_required, 0, name.c_str());
    askpasswd = 1;
    if (login_attempts > 0) bounded_pause(wait_deadline::in_ms(login_attempts * 1000L));
}

void pass(const char *arg) {
    if (logged_in || !askpasswd) {
        stringreply(503, str::login_user_first, 0);
        return;
    }
    askpasswd = 0;
    const char *password = arg;
    if (*password == '-') {
        ++password;
        dolreplies = 0;
    }
    if (!have_pw) {
        reply(503, "Error reading from password file");
        dologout(logout_ok);
    }
    const std::string name = pw.pw_name;

    if (!password_ok(name, password)) {
        if (login_attempts >= 3) {
            if (loglogins == 2)
                kv_log(2, "login.log", "%.23s: disabled@disabled  (disabled): Repeated login failures.",
                       name.c_str());
            else
                kv_log(2, "login.log", "%.23s: %s@%s (%s): Repeated login failures.", name.c_str(), authuser,
                       remotehost, remoteip);
            dologout(logout_ok);
        }
        ++login_attempts;
        return;
    }

    login_attempts = 0;
    // No session runs as root: the privileged sections, the signal holds
    // and every permission of the site rest on a session user who is not.
    if (pw.pw_uid == 0) {
        reply(530, "Login refused: the account has uid 0.");
        login_log("Refused: the account has uid 0 (root), and no session runs as root.", name);
        error_log("Err: login of %s refused: its account has uid 0, and no session runs as root", name.c_str());
        dologout(logout_ok);
    }
    load_groups();
    init_cookie();

    const int gid = pw.pw_gid;
    save_ids();
    if (setegid(static_cast<gid_t>(gid)) != 0) {
        stringreply(550, str::setgid_failed, 0);
        dologout(logout_ok);
    }
    slot_groupid(gid);
    groupid = gid;
    initgroups(name.c_str(), static_cast<gid_t>(gid));

    userid = pw.pw_uid;
    if (seteuid(static_cast<uid_t>(userid)) != 0) {
        stringreply(550, str::setuid_failed, 0);
        dologout(logout_ok);
    }

    if (load_userfile(name.c_str()) != 0) {
        stringreply(550, str::no_such_user, 0, name.c_str());
        clear_user_struct(&uf);
        dologout(logout_ok);
    }
    copy_user(&uf, &ug);

    if (uf.expires != 0 && time(nullptr) > uf.expires) {
        stringreply(550, str::account_expired, 0);
        kv_log(2, "login.log", "%.23s: user expired.", name.c_str());
        dologout(logout_ok);
    }

    int masks = check_user_ip_list(remotehost, remoteip, authuser);
    if (masks < 1) {
        stringreply(530, str::ident_not_allowed, 0, authuser, remoteip);
        login_log(masks < 0 ? "Banned user@host." : "Bad user@host.", name);
        dologout(logout_ok);
    }

    if (has_type(uf.flags, FLAG_COLOR)) usecolor = 1;

    // The ghost kill's lines go out under 230 ahead of the login reply;
    // every refusal below is still a 530.
    if (ghostuser && !has_type(uf.flags, FLAG_ANONYMOUS)) killghost(230, name.c_str());

    if (!has_type(uf.flags, FLAG_EXEMPT) && users_online(0) > non_exempt) {
        show_text(530, "sitefull");
        reply(530, "%s", "");
        dologout(logout_ok);
    }

    color_mode = get_from_acl_numeric("color_mode", 1) == 0 ? 0 : 1;

    // Tested and taken under the site lock (the slot then carries the name),
    // answered after it is given back.
    login_room room = claim_login(name.c_str(), uf.max_logins_per_host, uf.max_logins);
    if (room == login_room::host_full) {
        stringreply(530, str::host_sessions_full, 0, uf.max_logins_per_host);
        dologout(logout_ok);
    }

    if (room != login_room::ok) {
        if (room == login_room::busy) stringreply(530, str::site_busy, 0);
        else stringreply(530, str::account_sessions_full, 0, uf.max_logins);
        // The connection stays: give back everything PASS took so that
        // another account can log in on it.
        restore_ids();
        clear_user_struct(&uf);
        forget_pw();
        ghostuser = 0;
        usecolor = 0;
        return;
    }

    if (!has_type(uf.flags, FLAG_EXEMPT)) {
        std::string group(field(uf.groups[0]));
        if (int limit = maxingroup(gid, group.c_str())) {
            stringreply(530, str::group_logins_full, 0, limit);
            dologout(logout_ok);
        }
    }

    if (site_shut_down()) {
        show_text(530, "shutdown");
        reply(530, "%s", "");
        dologout(logout_ok);
    }

    if (!in_timeframe(uf.timeframe_start, uf.timeframe_end)) {
        stringreply(530, str::login_hours, 0, static_cast<int>(uf.timeframe_start), static_cast<int>(uf.timeframe_end));
        dologout(logout_ok);
    }

    if (has_type(uf.flags, FLAG_DELETED)) {
        show_message(530, strprintf("%s/byefiles/%s.bye", datapath, name.c_str()).c_str());
        stringreply(530, str::account_deleted, 0);
        error_log("'%.23s' tried to login but has been deleted.", name.c_str());
        login_log("Deleted.", name);
        dologout(logout_ok);
    }

    if (chdir(pw.pw_dir.c_str()) != 0) {
        stringreply(530, str::homedir_unusable, 0, name.c_str(), pw.pw_dir.c_str());
        dologout(logout_ok);
    }

    if (online_rec *slot = my_slot()) {
        set_field(slot->username, name);
        set_field(slot->tagline, field(uf.tagline));
    }
    kv_strncpy(home, pw.pw_dir.c_str(), sizeof home);
    // A relative start-up directory is taken from the home.
    kv_strncpy(currentdir, home, sizeof currentdir);
    std::string startdir(field(uf.startup_dir));
    char start[KV_PATH_MAX];
    kv_real_path(startdir.c_str(), start, 1);
    if (chdir(start) != 0) {
        error_log("Error: can't start user %s in directory %s: %s", name.c_str(), startdir.c_str(),
               strerror(errno));
        dologout(logout_ok);
    }

    if (!getcwd(currentdir, sizeof currentdir)) kv_strncpy(currentdir, home, sizeof currentdir);
    if (online_rec *slot = my_slot()) set_field(slot->currentdir, currentdir);
    char section_name[64] = "DEFAULT";
    SECTION = get_sect_name(currentdir, section_name, sizeof section_name);
    CSECTION = get_credit_section(currentdir);
    snprintf(envsection, sizeof envsection, "SECTION=%s", section_name);
    load_environ();
    get_free_space(currentdir);

    show_welcome();
    kvsetproctitle("%s", name.c_str());
    if (logging) log_login_line(name);
    logged_in = 1;
    if (pw.pw_passwd == "*" || pw.pw_passwd == "@")
        kv_log(2, "login.log", "User '%s' logged in with password '%s'", name.c_str(), password);
    umask(0);
    if (int failed = count_login(name)) {
        if (failed == 2) stringreply(550, str::no_such_user, 0, name.c_str());
        else stringreply(550, str::userfile_write_failed, 0, name.c_str());
        dologout(logout_ok);
    }
    stringreply(230, str::user_logged_in, 0, name.c_str());
    set_idle_time();
}
