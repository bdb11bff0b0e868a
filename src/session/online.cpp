// Scans and counters over the online table, ghost killing, transfer speeds
// and the speed limiter. All of them read the table without the lock and
// copy text fields with their bounds, so a half-written slot of another
// process can give a wrong count but never a read past a field.
#include "session/online.h"

#include "accounts/groupfile.h"
#include "accounts/rights.h"
#include "accounts/userrec.h"
#include "db/online_shm.h"
#include "db/section_pace.h"
#include "process/config.h"
#include "process/globals.h"
#include "process/log.h"
#include "process/signals.h"
#include "process/strnames.h"
#include "process/util.h"
#include "process/wildcard.h"
#include "session/access.h"
#include "wire/reply.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <strings.h>
#include <sys/time.h>
#include <unistd.h>


double deltax;
int deltay;

namespace {

// Slots keep at most 23 characters of a user name.
bool user_is(const online_rec& r, const char *name) {
    std::string_view n(name);
    return field(r.username) == n.substr(0, sizeof r.username - 1);
}

// A slot ended from outside keeps whose it was behind the empty name, for
// the commands that must not change an account whose session still
// settles (RENUSER, DELUSER, PURGE); every reader of the name sees none.
void keep_ending_name(online_rec& ended, const online_rec& r) {
    std::string_view name = field(r.username);
    memcpy(ended.username + 1, name.data(), std::min(name.size(), sizeof ended.username - 2));
}

bool ending_name_is(const online_rec& r, const char *name) {
    std::string_view kept(r.username + 1, strnlen(r.username + 1, sizeof r.username - 1));
    return !kept.empty() && kept == std::string_view(name).substr(0, sizeof r.username - 2);
}

bool status_begins(const online_rec& r, const char *verb) {
    std::string_view s = field(r.status);
    size_t n = strlen(verb);
    return s.size() >= n && strncasecmp(s.data(), verb, n) == 0;
}

int64_t usec_of(int64_t sec, int64_t usec) { return sec * 1000000 + usec; }

int64_t now_usec() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return usec_of(tv.tv_sec, tv.tv_usec);
}

// The first `speed_limit` line that applies to path, or NULL.
acl_entry *find_speed_limit(const char *path, unsigned *line = nullptr) {
    acl_entry *cur = nullptr;
    unsigned n = 0;
    while (acl_entry *e = getaclentry("speed_limit", &cur)) {
        if (line) *line = n++;
        if (!e->arg[0]) return nullptr;
        if (e->arg[3] && !has_access("speed_limit", 1, 3, e)) continue;
        if (compare(e->arg[0], path, 0)) return e;
    }
    return nullptr;
}

long limit_of(const acl_entry *e, int download) {
    if (!e) return 0;
    const char *v = download ? e->arg[1] : (e->arg[1] ? e->arg[2] : nullptr);
    return v ? strtol(v, nullptr, 10) : 0;
}

} // namespace

bool slot_is_upload(const online_rec& r) { return status_begins(r, "STOR") || status_begins(r, "APPE"); }

int howmanytimes(const char *name) {
    int n = 0;
    for (int i = 0; online && i < max_users; ++i)
        if (slot_in_use(i) && user_is(online[i], name)) ++n;
    return n;
}

int howmanygrp(int gid) {
    int n = 0;
    for (int i = 0; online && i < max_users; ++i)
        if (slot_in_use(i) && online[i].groupid == gid) ++n;
    return n;
}

namespace {

int check_simul(const char *name, int limit) {
    int n = 0;
    for (int i = 0; online && i < max_users; ++i) {
        if (!slot_in_use(i) || !user_is(online[i], name)) continue;
        // The host ends the field whatever the ident before it holds.
        std::string_view host = field(online[i].host);
        std::string tail = std::string("@") + remotehost;
        if (host.size() >= tail.size() && host.substr(host.size() - tail.size()) == tail) ++n;
    }
    return n >= limit;
}

int check_simul_xfers(const char *name, int limit, int uploads) {
    if (limit == 0) return 1;
    if (limit < 0) return 0;
    int n = 0;
    for (int i = 0; online && i < max_users; ++i) {
        const online_rec& r = online[i];
        if (i == PID || r.bytes_xfer == 0 || !slot_in_use(i)) continue;
        if (name && !user_is(r, name)) continue;
        if (uploads ? slot_is_upload(r) : status_begins(r, "RETR")) ++n;
    }
    return n >= limit;
}

} // namespace

login_room claim_login(const char *name, int per_host, int max_logins) {
    korvex_lock_guard lock;
    if (lock.busy()) return login_room::busy;
    if (per_host > 0 && check_simul(name, per_host)) return login_room::host_full;
    if (max_logins != 0 && howmanytimes(name) >= max_logins) return login_room::account_full;
    if (online_rec *me = my_slot()) set_field(me->username, name);
    return login_room::ok;
}

xfer_room claim_transfer(const char *name, int own, int total, int uploads) {
    korvex_lock_guard lock;
    if (lock.busy()) return xfer_room::busy;
    if (own >= 0 && check_simul_xfers(name, own, uploads)) return xfer_room::own_full;
    if (total >= 0 && check_simul_xfers(nullptr, total, uploads)) return xfer_room::site_full;
    if (online_rec *me = my_slot(); me && me->bytes_xfer == 0) me->bytes_xfer = 1;
    return xfer_room::ok;
}

void end_session_of_slot(int i) {
    online_rec& r = online[i];
    uint32_t victim = r.procid;
    // The process keeps its slot until it is gone (no new session may take
    // it while it still writes there), and with the slot its upload's claim:
    // the file stays busy until its settlement is done. Nothing else of it
    // counts any more: not as the user's or the group's session, nor as a
    // transfer. Written before the signal, so that the process clears it
    // when it ends.
    online_rec ended{};
    ended.procid = victim;
    keep_ending_name(ended, r);
    memcpy(ended.status, r.status, sizeof ended.status);
    memcpy(ended.currentdir, r.currentdir, sizeof ended.currentdir);
    ended.login_time = r.login_time;
    ended.tstart_sec = r.tstart_sec;
    ended.tstart_usec = r.tstart_usec;
    r = ended;
    bool asked = false;
    if (pid_is_signalable(victim)) {
        root_section root;
        asked = kill(static_cast<pid_t>(victim), SIGTERM) == 0;
    }
    if (!asked && r.procid == victim) r = online_rec{};
}

bool slot_ended(const online_rec& r) { return r.procid != 0 && r.username[0] == 0; }

int ending_sessions_of(const char *name) {
    int n = 0;
    for (int i = 0; online && i < max_users; ++i)
        if (slot_in_use(i) && slot_ended(online[i]) && ending_name_is(online[i], name)) ++n;
    return n;
}

void killghost(int code, const char *name) {
    time_t now = time(nullptr);
    int best = -1, count = 0;
    for (int i = 0; online && i < max_users; ++i) {
        const online_rec& r = online[i];
        if (!slot_in_use(i) || r.procid == static_cast<uint32_t>(getpid()) || !user_is(r, name)) continue;
        ++count;
        if (r.tstart_sec < now && (best < 0 || r.tstart_sec < online[best].tstart_sec)) best = i;
    }
    if (best < 0) {
        stringreply(code, str::no_ghost_found, 1);
        return;
    }
    uint32_t victim = online[best].procid;
    int idle = static_cast<int>(now - online[best].tstart_sec);
    end_session_of_slot(best);
    kv_log(2, "login.log", "'%.23s' killed a ghost with PID %ld.", uf.name, static_cast<long>(victim));
    stringreply(code, str::ghost_killed, 1, idle, count, count < 2 ? "" : "s");
}

double transfer_speed(uint64_t bytes, double elapsed) {
    if (bytes < 500) return 0;
    if (!(elapsed > 0)) elapsed = 0.1;
    double speed = static_cast<double>(bytes) / 1024.0 / elapsed;
    return speed == 0 ? 1 : speed;
}

double calc_time(int slot) {
    if (!online || slot < 0 || slot >= max_users) return 0;
    const online_rec& r = online[slot];
    double elapsed = deltax;
    if (!deltay) {
        timeval now;
        gettimeofday(&now, nullptr);
        int64_t tenths = (now.tv_sec * 10 + now.tv_usec / 100000) -
                         (static_cast<int64_t>(r.tstart_sec) * 10 + r.tstart_usec / 100000);
        elapsed = static_cast<double>(tenths) / 10.0;
    }
    return transfer_speed(r.bytes_xfer, elapsed);
}

long get_global_rate(const char *path, int download) { return limit_of(find_speed_limit(path), download); }

rate_plan plan_rate(const online_rec& me, int64_t now_us, uint64_t user_limit) {
    rate_plan plan;
    int64_t elapsed = std::max<int64_t>(1000, now_us - usec_of(me.txfer_sec, me.txfer_usec));
    if (user_limit != 0 && me.bytes_txfer >= 1024) {
        double due = static_cast<double>(me.bytes_txfer) / static_cast<double>(user_limit) * 1e6;
        if (elapsed < due) {
            plan.user_sleep = static_cast<int64_t>(due) - elapsed;
            elapsed = static_cast<int64_t>(due);
        }
    }
    plan.new_window = elapsed > 1000000;
    return plan;
}

void speed_limit_refresh(speed_limit& l, const char *path, int download) {
    if (l.known && l.generation == acl_generation) return;
    unsigned line = 0;
    acl_entry *found = find_speed_limit(path, &line);
    l.section = std::max(0L, limit_of(found, download));
    l.key = l.section ? section_pace_key(line, found->arg[0], download) : 0;
    l.generation = acl_generation;
    l.known = true;
}

bool speed_limit_applies(const speed_limit& l, uint64_t user_limit) { return user_limit != 0 || l.section != 0; }

int64_t rate_wait_until(speed_limit& l, const char *path, uint64_t user_limit, int download, size_t n) {
    speed_limit_refresh(l, path, download);
    if (!speed_limit_applies(l, user_limit)) return 0;
    int64_t until = 0;
    if (online_rec *me = my_slot()) {
        int64_t now = now_usec();
        rate_plan plan = plan_rate(*me, now, user_limit);
        if (plan.user_sleep > 0) until = monotonic_us() + plan.user_sleep;
        if (plan.new_window) {
            me->txfer_sec = static_cast<uint32_t>(now / 1000000);
            me->txfer_usec = static_cast<uint32_t>(now % 1000000);
            me->bytes_txfer = 0;
        }
    }
    if (l.section > 0) until = std::max(until, section_pace_book(l.key, l.section, n));
    return until;
}


int maxingroup(int gid, const char *group) {
    if (load_groupfile(group) || gf.max_logins < 1) return 0;
    return howmanygrp(gid) - 1 >= gf.max_logins ? gf.max_logins : 0;
}
