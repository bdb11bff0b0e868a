// SITE KICK, SITE KILL and SITE TIME.
#include "session/online_site.h"

#include "accounts/rights.h"
#include "accounts/userlock.h"
#include "accounts/userrec.h"
#include "accounts/usertext.h"
#include "db/online_shm.h"
#include "process/config.h"
#include "process/globals.h"
#include "process/log.h"
#include "process/signals.h"
#include "process/strnames.h"
#include "process/util.h"
#include "session/online.h"
#include "texts/cookie_format.h"
#include "texts/display.h"
#include "wire/reply.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>

namespace {

// Ends a session's process; its slot stops counting at once.
void kill_session(int slot, const char *target) {
    // The process id is read before end_session_of_slot, so the sysop.log line names the process
    // being ended; uf.name there is the siteop who gave the command.
    uint32_t victim = online[slot].procid;
    kv_log(2, "sysop.log", "'%.23s' killed PID %ld (%.23s).", uf.name, static_cast<long>(victim), target);
    end_session_of_slot(slot);
}

// ctime_r needs at least 26 bytes, and 64 leaves room; if it fails (a time it cannot format), the
// reply gets an empty string. The trailing newline and padding are stripped so the text fits
// inside a reply line.
std::string site_ctime(time_t t) {
    char buf[64];
    if (!ctime_r(&t, buf)) return "";
    std::string s = buf;
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// Another user's sessions that only a master siteop may end: a siteop's
// (the record loaded into ug).
bool master_only(const char *name) {
    // Reads ug, so the caller must load the target's file into ug (load_userfile) just before. It
    // is false for one's own name, for a target without the siteop flag, or when the caller is a
    // siteop listed in the master line.
    return strcmp(name, uf.name) != 0 && has_type(ug.flags, FLAG_SITEOP) &&
           !(in_master_line(uf.name) && has_type(uf.flags, FLAG_SITEOP));
}

} // namespace

int killuser(int code, char *arg) {
    char name[24] = "";
    if (arg) {
        // Only the first space-delimited word is taken, cut to 23 characters: "  bob extra" gives
        // "bob".
        const char *p = arg + strspn(arg, " ");
        size_t n = strcspn(p, " ");
        if (n > sizeof name - 1) n = sizeof name - 1;
        memcpy(name, p, n);
        name[n] = 0;
    }
    if (!name[0]) {
        reply(code, "!GInvalid Entry!0");
        return 1;
    }
    // This load also fills ug, which master_only reads next.
    if (!isuser(name) || load_userfile(name) != 0) {
        stringreply(code, str::no_such_user, 0, name);
        return 1;
    }
    if (master_only(name)) {
        stringreply(code, str::kick_siteop_master_only, 0);
        return 1;
    }
    int count = 0;
    for (int i = 0; online && i < max_users; ++i) {
        const online_rec& r = online[i];
        // The process running this command is skipped, so a siteop never kicks the session that
        // asked; it is not counted either.
        if (!slot_in_use(i) || r.procid == static_cast<uint32_t>(getpid())) continue;
        if (field(r.username) != name) continue;
        ++count;
        kill_session(i, name);
    }
    // The plural "s" goes with every count except 1, so 0 reads "0 ... s".
    stringreply(code, str::kicked_count, 0, count, count > 1 ? "s" : "");
    return 0;
}

int dokill(int code, char *arg) {
    long pid = arg ? strtol(arg, nullptr, 10) : 0;
    int found = -1;
    // strtol gives 0 for text without digits, which pid_is_signalable refuses. The second test
    // refuses numbers that the 32-bit cast would change: 4294967298 becomes 2 and would otherwise
    // match pid 2.
    if (pid_is_signalable(static_cast<uint32_t>(pid)) && pid == static_cast<long>(static_cast<uint32_t>(pid))) {
        for (int i = 0; online && i < max_users; ++i)
            if (online[i].procid == static_cast<uint32_t>(pid) && slot_in_use(i)) {
                found = i;
                break;
            }
    }
    // A session ended already is no session any more, though its process
    // may still be on its way out: it is not killed a second time.
    if (found < 0 || slot_ended(online[found])) {
        lreply(code, "%s", "");
        stringreply(code, str::no_such_pid, 0, static_cast<int>(pid));
        return 1;
    }
    // The name is copied out of the shared slot first, because other processes write that table
    // while this command loads files and signals.
    std::string target(field(online[found].username));
    // A siteop's session by its pid, as by its name.
    if (isuser(target.c_str()) && load_userfile(target.c_str()) == 0 && master_only(target.c_str())) {
        lreply(code, "%s", "");
        stringreply(code, str::kick_siteop_master_only, 0);
        return 1;
    }
    kill_session(found, target.c_str());
    lreply(code, "%s", "");
    stringreply(code, str::killed_pid, 0, static_cast<int>(pid), target.c_str());
    return 0;
}

int display_time() {
    // zonecorr turns the clock into site time, the same scale as logintime.
    time_t now = time(nullptr) + zonecorr;
    stringreply(200, str::time_rule, 1);
    stringreply(200, str::time_site_now, 1, site_ctime(now).c_str());
    stringreply(200, str::time_logged_in_at, 1, site_ctime(logintime).c_str());
    stringreply(200, str::time_online, 1, hms_format(logintime));
    stringreply(200, str::time_weekly_reset, 1, ll_hms_format(2 * now - 604800 - weekstart()));
    stringreply(200, str::time_rule, 1);
    stringreply(200, str::command_ok, 0);
    return 0;
}
