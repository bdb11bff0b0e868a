// SITE commands that change the session user's own settings (tagline,
// colour, idle time, the emulated user) and SITE CHMOD.
#include "control/siteself.h"

#include "accounts/membership.h"
#include "accounts/rights.h"
#include "accounts/userlock.h"
#include "accounts/userrec.h"
#include "control/grammar.h"
#include "control/sitecmd.h"
#include "process/globals.h"
#include "process/log.h"
#include "process/popen.h"
#include "process/realpath.h"
#include "process/signals.h"
#include "process/strnames.h"
#include "process/util.h"
#include "session/access.h"
#include "session/online_status.h"
#include "session/own_account.h"
#include "texts/display.h"
#include "wire/reply.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#define TAGLINE_MAX 63

// Takes the lock on the session user's own account file and loads it.
static bool lock_own_userfile() {
    if (lockload_userfile(uf.name) == 0) return true;
    unlock_userfile(uf.name);
    if (own_account_gone()) end_session_account_gone("a change of its own record");
    reply(550, "Cannot load the user file of %s.", uf.name);
    commandret = 1;
    return false;
}

int tagline(char *text) {
    if (!logged_in) {
        stringreply(530, str::please_login, 0);
        return 1;
    }
    if (!has_access("-user", 0, 0, nullptr)) return 1;
    if (!lock_own_userfile()) return 1;
    // "#" starts a comment in the account file: the tagline would be read
    // back cut there.
    for (const char *p = text; *p; ++p) {
        if (!isprint(static_cast<unsigned char>(*p)) || *p == '!' || *p == '"' || *p == '%' || *p == '#') {
            unlock_userfile(uf.name);
            stringreply(200, str::tagline_refused, 0);
            return 1;
        }
    }
    std::string line(text, strnlen(text, TAGLINE_MAX));
    std::string before(field(uf.tagline));
    set_field(uf.tagline, line);
    // The online table shows only a tagline that was stored.
    if (update_user(&uf) == user_write_failed) {
        set_field(uf.tagline, before);
        stringreply(550, str::userfile_write_failed, 0, uf.name);
        return 1;
    }
    online_set_tagline(uf.tagline);
    kv_log(1, "korvex.log", "TAGLINE: \"%.23s\" \"%s\" \"%s\"", uf.name, uf.groups[0], uf.tagline);
    stringreply(200, str::tagline_set, 0, uf.tagline);
    return 0;
}

// The record is written back before the reply, so the client that reads the
// reply finds the stored flags.
void site_color(char *text) {
    if (!lock_own_userfile()) return;
    bool on = usecolor;
    bool change = true;
    if (!text) on = !usecolor;
    else if (strcmp(text, "off") == 0) on = false;
    else if (strcmp(text, "on") == 0) on = true;
    else change = false;
    std::string flags_before(field(uf.flags));
    if (change) change_flags(uf.flags, on ? "+5" : "-5");
    // The session follows only a setting that was stored; a look at the
    // setting stays a look.
    if (update_user(&uf) == user_write_failed && change) {
        set_field(uf.flags, flags_before);
        stringreply(550, str::userfile_write_failed, 0, uf.name);
        commandret = 1;
        return;
    }
    usecolor = on;
    stringreply(200, on ? str::colour_on : str::colour_off, 0);
}

void site_idle(bool present, long long seconds, bool big) {
    if (!present) {
        stringreply(200, str::idle_shown, 0, timeout, maxtimeout);
        return;
    }
    if (big || seconds < 1 || seconds > maxtimeout) {
        stringreply(501, str::idle_range, 0, maxtimeout);
        commandret = 1;
        return;
    }
    timeout = static_cast<int>(seconds);
    alarm(static_cast<unsigned>(timeout));
    stringreply(200, str::idle_set, 0, timeout);
}

void site_emulate(char *text) {
    if (!emulator && !has_access("-emulate", 1, 0, nullptr)) {
        stringreply(200, str::not_allowed, 0);
        commandret = 1;
        return;
    }
    if (load_userfile(text) != 0) {
        stringreply(200, str::no_such_user, 0, text);
        commandret = 1;
        return;
    }
    emulator = 1;
    kv_log(2, "sysop.log", "User '%s' is now emulating '%s'", uf.name, ug.name);
    copy_user(&uf, &ug);
    load_environ();
    reply(200, "You are now %s.", text);
}

// The mode is typed in octal but read as a decimal number: convert it digit
// by digit. -1 for a digit 8 or 9 or a number too long to be a mode.
static int octal_mode(long long typed, bool big) {
    if (big) return -1;
    int mode = 0;
    for (int shift = 0; typed > 0; typed /= 10, shift += 3) {
        int digit = static_cast<int>(typed % 10);
        if (digit > 7 || shift > 9) return -1;
        mode |= digit << shift;
    }
    return mode;
}

void site_chmod(long long typed, bool big, const char *path) {
    int mode = octal_mode(typed, big);
    if (mode < 0 || mode >= 512) {
        stringreply(501, str::invalid_mode, 0);
        commandret = 1;
        return;
    }
    char real[KV_PATH_MAX];
    if (!kv_real_path(path, real, 1)) {
        commandret = 1;
        return;
    }
    if (!check_home(real)) {
        stringreply(501, str::path_outside_home, 0);
        commandret = 1;
        return;
    }
    // The mode changes as root, so what the user may not see is answered
    // as what is not there; and the home is every user's root: mode 000
    // there locks the whole site out.
    int rc, saved_errno;
    if (!check_gpath(real)) {
        rc = -1;
        saved_errno = ENOENT;
    } else if (home_relative(real) == "/") {
        stringreply(550, str::wipe_dir_refused, 0);
        commandret = 1;
        return;
    } else {
        root_section root;
        rc = chmod(real, static_cast<mode_t>(mode));
        saved_errno = errno;
    }
    if (rc != 0) {
        errno = saved_errno;
        perror_reply(550, path);
        commandret = 1;
        return;
    }
    stringreply(200, str::command_ok_named, 0, "CHMOD");
}
