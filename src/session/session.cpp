// The one way out of a session. Every end (QUIT, idle time-out, lost
// connection, signal, refused login, failed start-up, internal error) comes
// here, so that transfers are settled, the user file and the online table
// are written and released, and the process exits with its status. An end
// asked for by a signal comes here from the next safe point
// (end_if_requested), never from the handler.
#include "session/session.h"

#include "accounts/acctfile.h"
#include "accounts/rights.h"
#include "accounts/userlock.h"
#include "db/online_shm.h"
#include "process/config.h"
#include "process/globals.h"
#include "process/hooks.h"
#include "process/log.h"
#include "process/popen.h"
#include "process/bounded_wait.h"
#include "process/signals.h"
#include "process/strnames.h"
#include "process/util.h"
#include "session/access.h"
#include "session/upload_claim.h"
#include "wire/reply.h"
#include "wire/tls.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>


namespace {

// The rest of the process runs as root with the program's signals held
// back; the section is never closed because the process exits.
void become_root_for_good() {
    if (geteuid() != 0) {
        delay_signaling(__FILE__, __LINE__, __func__);
    } else if (userid != 0 && !delaying) {
        // Root left over from a broken section: hold the signals ourselves,
        // a second section would end in an assertion and skip the end.
        sigset_t all;
        sigfillset(&all);
        for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigdelset(&all, s);
        sigprocmask(SIG_BLOCK, &all, nullptr);
        delaying = 1;
    }
    if (seteuid(0) != 0) {
        // Not root (unit tests): go on with the ids we have.
    }
}

// What an end asked for by a signal says and logs; the status it ends with.
int announce_requested_end() {
    int sig = end_requested;
    if (sig == SIGALRM) {
        stringreply(421, str::idle_timeout, 0, timeout);
        if (logging) {
            if (loglogins)
                kv_log(2, "login.log", "TIMEOUT: %s (disabled@disabled) timed out after being idle %d seconds.",
                       logged_in ? uf.name : "unknown", timeout);
            else
                kv_log(2, "login.log", "TIMEOUT: %s (%s@%s) timed out after being idle %d seconds.",
                       logged_in ? uf.name : "unknown", authuser, remoteip, timeout);
        }
        connection_timeout = 1;
        return logout_idle;
    }
    if (sig == SIGTERM) error_log("WARNING : korvex was terminated from outside by other process");
    else if (sig != SIGPIPE) error_log("WARNING : korvex received signal %d", sig);
    connection_lost = 1;
    return -1;
}

void log_logout() {
    std::string name(field(uf.name)), group(field(uf.groups[0])), tag(field(uf.tagline));
    if (loglogins)
        kv_log(2, "login.log", "LOGOUT: disabled@disabled (disabled) \"%.23s\" \"%.15s\" \"%.64s\"", name.c_str(),
               group.c_str(), tag.c_str());
    else
        kv_log(2, "login.log", "LOGOUT: %s@%s (%s) \"%.23s\" \"%.15s\" \"%.64s\"", authuser, remotehost, remoteip,
               name.c_str(), group.c_str(), tag.c_str());
}

} // namespace

int64_t seconds_online_today(time_t login, time_t now, int64_t before) {
    char then_text[32], now_text[32];
    ctime_r(&login, then_text);
    ctime_r(&now, now_text);
    // A clock stepped back during the session takes nothing off the day.
    if (strncmp(then_text, now_text, 10) == 0) return before + std::max<time_t>(0, now - login);
    struct tm tm;
    localtime_r(&now, &tm);
    return tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

void release_own_userfile_lock(const char *name) {
    if (!name || !*name) return;
    std::string path = strprintf("%s/users/%s.lock", datapath, name);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char text[50] = "";
    ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return;
    text[n] = 0;
    if (std::strtol(text, nullptr, 10) == static_cast<long>(getpid())) unlock_userfile(name);
}

namespace {
// Every account or group file lock and the site lock; what the process
// holds of a database file's lock goes with the scope that took it.
void give_back_all_locks() {
    if (is_korvex_locked()) korvex_unlock();
    acct_unlock_all();
}
} // namespace

void give_back_locks_before_waiting(const char *waiting) {
    if (lock_holds() == 0) return;
    error_log("Err: a lock was still held when the session began to wait for %s: given back", waiting);
    give_back_all_locks();
    end_lock_holds();
    reply_flush();
}

namespace {
void (*s_settle_transfer)() = nullptr;
void (*s_close_data)() = nullptr;
void (*s_record_session)() = nullptr;
} // namespace

void set_session_end_transfer_steps(void (*settle)(), void (*close_data)()) {
    s_settle_transfer = settle;
    s_close_data = close_data;
}

void set_session_end_record(void (*record)()) { s_record_session = record; }

void dologout(int status) {
    time_t now = time(nullptr);
    if (is_korvex_locked()) {
        korvex_unlock();
        error_log("we were locked in logout... please report this if you can replicate");
    }
    if (logging_out) {
        error_log("we crashed during logout, avoiding loop... please report this if you can replicate");
        end_hook_programs();
        _exit(status);
    }
    // An ending signal still held back by a privileged section (a wait saw
    // it on its way) is the request too: the end says why.
    take_held_back_end();
    logging_out = 1;
    if (end_requested) status = announce_requested_end();
    // The last replies go out once no lock is held (a command that ended
    // the session in its middle may still hold some).
    acct_unlock_all();
    // A database file's flock that a command held when the session ended
    // stays until the exit: what waits for it is dropped rather than
    // written under it.
    bool no_lock_left = lock_holds() == 0;
    end_lock_holds();
    end_flush_holds();
    if (no_lock_left) reply_flush();
    fflush(stdout);
    now += zonecorr;

    if (s_settle_transfer) s_settle_transfer();
    xfer.transflag = xfer_idle;

    become_root_for_good();
    // Whatever program the session waited for goes with it (as root: a
    // program started before login runs as root).
    end_hook_programs();

    if (logged_in) {
        if (logging && status != logout_idle) log_logout();
        std::string name(field(uf.name));
        // A session that ends within the second it began has no time online
        // to book: no lock, no rewrite (a burst of sessions of one account
        // queues on that lock).
        bool nothing_to_book = now == logintime;
        // Without a fresh copy of the file the record in memory may be stale
        // (or the account gone): writing it would undo other sessions'
        // changes, so a failed load only gives the lock back.
        bool loaded = !nothing_to_book && lockload_userfile_patiently(name.c_str()) == 0;
        if (loaded) uf.seconds_online_today = seconds_online_today(logintime, now, uf.seconds_online_today);
        if (!nothing_to_book && (!loaded || update_user(&uf) == user_write_failed)) {
            release_own_userfile_lock(name.c_str());
            // Never lost in silence: the time online of this session.
            error_log("Err: userfile of %s could not be %s at logout: %lds online since login not booked",
                   name.c_str(), loaded ? "written" : "locked and loaded", static_cast<long>(std::max<time_t>(0, now - logintime)));
        }
        if (!has_access("hideuser", 1, 0, nullptr) && s_record_session) s_record_session();
    }

    cleanup_acl();
    upload_claim_session_end();
    clear_pid();
    if (s_close_data) s_close_data();
    release_own_userfile_lock(std::string(field(uf.name)).c_str());
    clear_user_struct(&ug);
    clear_user_struct(&uf);
    tls_cleanup();
    _exit(status == logout_idle ? 1 : status);
}

void end_if_requested() {
    if (end_pending()) dologout(logout_ok);
}

namespace {
// The process layer ends the session through this (process/hooks.h).
const bool s_session_end_installed = (set_session_end(dologout), true);
} // namespace
