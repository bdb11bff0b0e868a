// Weak stand-ins for what the text renderer and the cookies need from parts
// of the daemon that are built elsewhere. A strong definition replaces each
// at link time; until then each answers as a site without that facility:
// no listings, no other sessions, no programs, no messages.
#include "accounts/grouprec.h"
#include "core/globals.h"
#include "core/message_deps.h"

#define WEAK __attribute__((weak))

WEAK group_rec gf;

WEAK int PID = -1;
WEAK int max_users = 1;
WEAK time_t online_xfer, online_idle, online_login;
WEAK int users_online(int) { return 1; }
WEAK int howmanytimes(const char *) { return 1; }
WEAK double calc_time(int) { return 0; }
WEAK char *pid_hms_format(time_t) {
    static char none[1];
    return none;
}
WEAK int who(int, int) { return 0; }

WEAK FILE *korvex_tokenize_popen(const char *, int, ...) { return nullptr; }
WEAK int ftpd_pclose(FILE *) { return -1; }

WEAK int has_access(const char *, int, int, acl_entry *) { return 0; }
WEAK int isuser(const char *) { return 0; }
WEAK const char *lookup_date_added(const char *) { return nullptr; }

WEAK int ul_this_call, dl_this_call;
WEAK uint64_t ulbytes_this_call, dlbytes_this_call;
WEAK float free_space;
WEAK int tls_on_ctrl, tls_on_data;

WEAK int show_requests(int) { return 0; }
WEAK int show_oneliners(int) { return 0; }
WEAK int show_lastonline(int, const char *) { return 0; }
WEAK int site_stats(int, int, const char *) { return 0; }
WEAK int list_nukes(int, const char *) { return 0; }
WEAK int list_unnukes(int, const char *) { return 0; }
WEAK void show_newx(int, const char *, const char *) {}
// Ages of the who listing, as the directory-log queries will give them.
WEAK char *hms_format(time_t t) {
    static char dhmbuf[20];
    long long age = static_cast<long long>(time(nullptr)) + zonecorr - static_cast<long long>(t);
    int days = static_cast<int>(age / 86400), rest = static_cast<int>(age % 86400);
    if (days > 0) snprintf(dhmbuf, sizeof dhmbuf, "%2dd %2dh", days, rest / 3600);
    else if (rest >= 3600) snprintf(dhmbuf, sizeof dhmbuf, "%2dh %2dm", rest / 3600, rest % 3600 / 60);
    else snprintf(dhmbuf, sizeof dhmbuf, "%2dm %2ds", rest / 60, rest % 60);
    return dhmbuf;
}
WEAK int msg_waiting(int) { return 0; }
