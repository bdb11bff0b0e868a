// Scans and counters over the online table, ghost killing, transfer speeds
// and the speed limiter. All of them read the table without the lock and
// copy text fields with their bounds, so a half-written slot of another
// process can give a wrong count but never a read past a field.
#include "session/online.h"

#include "accounts/groupfile.h"
#include "accounts/rights.h"
#include "accounts/userrec.h"
#include "db/online_shm.h"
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

bool used(const online_rec& r) { return r.procid != 0; }

// Slots keep at most 23 characters of a user name.
bool user_is(const online_rec& r, const char *name) {
    std::string_view n(name);
    return field(r.username) == n.substr(0, sizeof r.username - 1);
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
acl_entry *find_speed_limit(const char *path) {
    acl_entry *cur = nullptr;
    while (acl_entry *e = getaclentry("speed_limit", &cur)) {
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

void sleep_usec(int64_t us) {
    if (us <= 0) return;
    timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
    nanosleep(&ts, nullptr); // a signal (ABOR) cuts the wait short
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

int check_simul(const char *name, int limit) {
    int n = 0;
    for (int i = 0; online && i < max_users; ++i) {
        if (!slot_in_use(i) || !user_is(online[i], name)) continue;
        std::string_view host = field(online[i].host);
        size_t at = host.rfind('@');
        if (at != std::string_view::npos && host.substr(at + 1) == remotehost) ++n;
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
    if (pid_is_signalable(victim)) {
        root_section root;
        kill(static_cast<pid_t>(victim), SIGTERM);
    }
    kv_log(2, "login.log", "'%.23s' killed a ghost with PID %ld.", uf.name, static_cast<long>(victim));
    online[best] = online_rec{};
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

rate_plan plan_rate(const online_rec *table, int slots, int own, int64_t now_us, int64_t section_limit,
                    const char *glob, uint64_t user_limit, int download, bool (*in_use)(int)) {
    rate_plan plan;
    const online_rec& me = table[own];
    auto since_window = [now_us](const online_rec& r) {
        return now_us - usec_of(r.txfer_sec, r.txfer_usec);
    };
    if (section_limit <= 0) {
        if (user_limit == 0 || me.bytes_txfer < 1024) return plan;
        int64_t elapsed = std::max<int64_t>(1000, since_window(me));
        double due = static_cast<double>(me.bytes_txfer) / static_cast<double>(user_limit) * 1e6;
        if (elapsed < due) plan.user_sleep = static_cast<int64_t>(due) - elapsed;
        plan.new_window = elapsed > 1000000;
        return plan;
    }

    int64_t own_elapsed = 0, total_elapsed = 0;
    double own_due = 0, total_bytes = 0;
    int count = 0;
    for (int i = 0; i < slots; ++i) {
        const online_rec& r = table[i];
        if (!used(r) || r.bytes_txfer <= 1023) continue;
        if (status_begins(r, "RETR") != (download != 0)) continue;
        if (i == own) {
            own_elapsed = std::max<int64_t>(1000, since_window(r));
            if (user_limit) own_due = static_cast<double>(r.bytes_txfer) / static_cast<double>(user_limit) * 1e6;
        }
        std::string dir(field(r.currentdir));
        // A slot left by a session that died takes no share of the limit.
        if (compare(glob, dir.c_str(), 0) && (i == own || !in_use || in_use(i))) {
            total_elapsed = std::max<int64_t>(1000, total_elapsed + since_window(r));
            ++count;
            total_bytes += static_cast<double>(r.bytes_txfer);
        }
    }
    if (user_limit && own_elapsed < own_due) {
        plan.user_sleep = static_cast<int64_t>(own_due) - own_elapsed;
        total_elapsed += plan.user_sleep;
        own_elapsed = static_cast<int64_t>(own_due);
    }
    double limit = static_cast<double>(section_limit);
    if (count > 0 && static_cast<double>(total_elapsed) <= total_bytes / limit * 1e6) {
        // The section is at its limit: every matching transfer gets an equal share.
        double share_due = static_cast<double>(me.bytes_txfer) / (limit / count) * 1e6;
        if (own_elapsed < share_due) plan.share_sleep = static_cast<int64_t>(share_due) - own_elapsed;
    }
    plan.new_window = own_elapsed > 1000000;
    return plan;
}

void speed_limit_refresh(speed_limit& l, const char *path, int download) {
    if (l.known && l.generation == acl_generation) return;
    acl_entry *line = find_speed_limit(path);
    l.section = std::max(0L, limit_of(line, download));
    l.glob = l.section ? line->arg[0] : "";
    l.generation = acl_generation;
    l.known = true;
}

bool speed_limit_applies(const speed_limit& l, uint64_t user_limit) { return user_limit != 0 || l.section != 0; }

void check_rate(const char *path, uint64_t user_limit, int download) {
    speed_limit l;
    check_rate_with(l, path, user_limit, download);
}

void check_rate_with(speed_limit& l, const char *path, uint64_t user_limit, int download) {
    speed_limit_refresh(l, path, download);
    if (!speed_limit_applies(l, user_limit)) return;
    online_rec *me = my_slot();
    if (!me) return;
    int64_t now = now_usec();
    rate_plan plan =
        plan_rate(online, max_users, PID, now, l.section, l.glob.c_str(), user_limit, download, slot_in_use);
    sleep_usec(plan.user_sleep);
    sleep_usec(plan.share_sleep);
    if (plan.new_window) {
        me->txfer_sec = static_cast<uint32_t>(now / 1000000);
        me->txfer_usec = static_cast<uint32_t>(now % 1000000);
        me->bytes_txfer = 0;
    }
}


int maxingroup(int gid, const char *group) {
    if (load_groupfile(group) || gf.max_logins < 1) return 0;
    return howmanygrp(gid) - 1 >= gf.max_logins ? gf.max_logins : 0;
}
