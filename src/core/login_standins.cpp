// Weak stand-ins for what the login, the session end and STAT use from
// subsystems that are linked in separately (see login_deps.h). Each answers
// the way a site without the facility would: no account is found, nothing
// is locked or written, no text is shown.
#include "core/login_deps.h"

#include "core/globals.h"
#include "core/util.h"

#include <cstring>
#include <unistd.h>

#define WEAK __attribute__((weak))

// accounts
#if !__has_include("accounts/passwd.h")
pw_entry pw;
pw_entry *getpwnam(const char *) { return nullptr; }
#endif
WEAK int pw_check(const char *, const char *, const char *) { return 1; }
WEAK int check_user_ip_list(const char *, const char *, const char *) { return 0; }
WEAK void load_groups() {}
WEAK int maxingroup(int, const char *) { return 0; }
WEAK void clear_user_struct(user_rec *u) {
    std::memset(static_cast<void *>(u), 0, sizeof *u);
}
WEAK int copy_user(user_rec *dst, const user_rec *src) {
    std::memcpy(static_cast<void *>(dst), src, sizeof *dst);
    dst->masks = nullptr;
    return 0;
}
WEAK int in_timeframe(int, int) { return 1; }
WEAK int lockload_userfile(const char *) { return 1; }
WEAK void unlock_userfile(const char *) {}
WEAK int update_user(user_rec *) { return 1; }

// rights and flags
WEAK int has_type(const char *, int) { return 0; }
WEAK int has_access(const char *, int, int, acl_entry *) { return 0; }
WEAK int has_access_user(const char *, const char *) { return 0; }

// online table
#if !__has_include("core/online.h")
int non_exempt = 1;
online_rec *my_slot() { return nullptr; }
#endif
WEAK int users_online(int) { return 1; }
WEAK int check_simul(const char *, int) { return 0; }
WEAK int howmanytimes(const char *) { return 0; }
WEAK void killghost(int, const char *) {}
WEAK void clear_pid() {}
WEAK int is_korvex_locked() { return 0; }
WEAK void korvex_unlock() {}

// paths and hook environment
WEAK char *kv_real_path(const char *path, char *out, int) {
    std::string joined = std::string(home) + "/" + path;
    kv_strncpy(out, joined.c_str(), KV_PATH_MAX);
    return out;
}
#if !__has_include("core/popen.h")
char envsection[60];
#endif
WEAK void load_environ(int) {}
WEAK void set_environ_user(const char *) {}

// text renderer
WEAK int show_text(int, const char *, ...) { return 0; }
WEAK void init_cookie() {}

// transfers
#if !__has_include("core/xferlog.h")
uint64_t filecrc;
#endif
WEAK void testfile(int) {}
WEAK void substract_creds() {}
WEAK void get_free_space(const char *) {}

// data connections
#if !__has_include("core/dataconn.h")
int usedefault = 1;
struct sockaddr_in data_dest;
int use_data6;
#endif

// site services
WEAK void add_lastonline() {}
