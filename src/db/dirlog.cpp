// The three writers of the directory log: a new directory, a rename or status
// change, and the running file counts after uploads and deletions. Each runs
// as root under the site lock, so that no two sessions edit the same record
// at once. The bot hook they call runs after both are given back: a program
// that hangs must not hold the site (nor keep the session's signals held).
#include "db/dirlog.h"

#include "accounts/rights.h"
#include "db/dirlog_cache.h"
#include "db/online_shm.h"
#include "db/recordfile.h"
#include "process/append.h"
#include "process/globals.h"
#include "process/hooks.h"
#include "process/log.h"
#include "process/popen.h"
#include "process/signals.h"
#include "process/sys/unique_fd.h"
#include "process/util.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// A process that has not attached the site's shared memory (a tool, a test
// session) has no site lock to serialise with, so it leaves the file alone.
bool attached() { return shm_dirlog_cache != nullptr; }

uint32_t site_now() { return static_cast<uint32_t>(time(nullptr) + zonecorr); }

// A record rewritten in place leaves the size as it was checked.
void write_back(FILE *f, const dirlog_rec& rec) {
    fwrite(&rec, sizeof rec, 1, f);
    fflush(f);
    dirlog_written(fileno(f), dirlog_checked_size());
}

// Whether the dirlog has (or would have) a record of this directory.
bool logged(const std::string& p) { return dirlog_keeps(p) && rights_check("dirlog", p.c_str(), 2); }

// A writer whose wait for the site lock ended with the lock still busy
// leaves the record as it is, and says which change it could not make.
bool locked_or_logged(const korvex_lock_guard& lock, const char *change, const char *dirpath) {
    if (lock.busy())
        error_log("dirlog: %s of %s not written: %s", change, dirpath,
                  end_due() ? "the session ends" : "the site lock stayed busy");
    return !lock.busy();
}

// Bot events told while a lock or a privileged section was held: told once
// nothing is. A session that ends first never tells them.
struct bot_event {
    std::string event, path;
};
std::vector<bot_event> pending_bot_events;
constexpr size_t kMaxPendingBotEvents = 64;
// What the session waits for its bot: its output and exit status change
// nothing, so one that takes longer is ended.
constexpr long kBotScriptMs = 10000;

bool nothing_held() { return lock_holds() == 0 && !delaying; }

void run_botscript(const char *event, const char *path) {
    hook_program out = korvex_popen(botscript_path, 2, event, path);
    if (!out.started()) {
        error_log("error executing botscript: %s", strerror(errno));
        return;
    }
    out.limit(kBotScriptMs);
    std::string line;
    while (out.getline(&line)) {
    }
    if (ftpd_pclose_end(out).ended_here)
        error_log("botscript %s %s did not end within %ld s: ended", event, path, kBotScriptMs / 1000);
}

// path and the directories above it that the dirlog keeps, deepest first.
std::vector<std::string> logged_levels(std::string p) {
    std::vector<std::string> levels;
    for (; !p.empty(); p.resize(p.rfind('/') == std::string::npos ? 0 : p.rfind('/')))
        if (logged(p)) levels.push_back(p);
    return levels;
}

void write_new_record(const char *dirpath) {
    root_section root;
    // The first upload into the new directory looks up its logged parents
    // next: the one walk for the new name answers for them too, and the
    // cache then keeps what it found.
    std::vector<std::string> names{dirpath};
    if (const char *slash = strrchr(dirpath, '/'))
        for (std::string& level : logged_levels(std::string(dirpath, slash)))
            names.push_back(std::move(level));
    dirlog_prescan pre = prescan_dirlog(names);
    korvex_lock_guard lock;
    if (!locked_or_logged(lock, "the new record", dirpath)) return;

    // Only what the walk answers: a parent it did not settle is left to the
    // upload rather than walked for here under the lock.
    if (pre.usable && pre.generation == dirlog_generation())
        for (size_t i = 1; i < names.size(); ++i) {
            dirlog_rec parent;
            if (pre.answer(names[i].c_str()) != dirlog_prescan::unknown)
                find_in_dirlog(&parent, names[i].c_str(), &pre);
        }

    dirlog_rec found;
    unique_file f = find_in_dirlog(&found, dirpath, &pre);

    dirlog_rec rec{};
    rec.status = dirlog_new;
    rec.time = site_now();
    rec.uid = static_cast<uint16_t>(userid);
    rec.gid = static_cast<uint16_t>(groupid);
    set_field(rec.dirname, dirpath);

    dirlog_cache_slot *cache = get_dirlog_cache();
    if (f) {
        write_back(f.get(), rec);
        f.reset();
    } else {
        kv::unique_fd out = open_for_append(dirlog_path(), 0644, "dirlog");
        if (out.ok()) {
            // A torn tail counted in the checked size is gone after the cut,
            // or was a record in flight that the size after ours shows.
            uint32_t checked = dirlog_checked_size() - dirlog_checked_size() % sizeof rec;
            off_t at = append_whole(out.get(), {reinterpret_cast<const char *>(&rec), sizeof rec}, sizeof rec, "dirlog");
            if (at < 0) error_log("dirlog: the record of %s was not appended: %s", dirpath, strerror(errno));
            int index;
            search_cache_for_dir(cache, dirpath, &index);
            if (index >= 0) remove_dir_from_cache(cache, dirpath);
            if (at >= 0 && at <= INT32_MAX) add_dir_to_cache(cache, dirpath, static_cast<int>(at));
            // Landed anywhere but at the checked end, the record had an
            // outside one before it: the size then tells, and the cache
            // is emptied.
            dirlog_written(out.get(), checked + static_cast<uint32_t>(sizeof rec));
        }
    }
    return_dirlog_cache(cache);
    botscript_exec("NEWDIR", dirpath);
}

void edit_record(const char *dirpath, const char *newname, int status) {
    root_section root;
    dirlog_prescan pre = prescan_dirlog({dirpath});
    korvex_lock_guard lock;
    if (!locked_or_logged(lock, newname ? "the new name" : "the status change", dirpath)) return;

    dirlog_rec rec;
    unique_file f = find_in_dirlog(&rec, dirpath, &pre);
    if (!f) return;
    long at = ftell(f.get());
    if (newname && !dirlog_keeps(newname)) {
        // Moved to a path no record can name: the old name is gone (no bot
        // is told of a deletion), and the new one is not logged.
        newname = nullptr;
        rec.status = dirlog_deleted;
        rec.time = site_now();
    }
    if (newname) {
        set_field(rec.dirname, newname);
        dirlog_cache_slot *cache = get_dirlog_cache();
        int index;
        search_cache_for_dir(cache, dirpath, &index);
        if (index >= 0) remove_dir_from_cache(cache, dirpath);
        // The new name may be cached already, for instance as a directory
        // without a record; that entry would shadow the moved one.
        search_cache_for_dir(cache, newname, &index);
        if (index >= 0) remove_dir_from_cache(cache, newname);
        if (at >= 0 && at <= INT32_MAX) add_dir_to_cache(cache, newname, static_cast<int>(at));
        return_dirlog_cache(cache);
    }
    if (status) {
        rec.status = static_cast<uint16_t>(status);
        rec.time = site_now();
    }
    write_back(f.get(), rec);
    f.reset();
    if (newname) dirlog_names_changed();
    // The hook runs after the write so that a bot reading the dirlog sees
    // the change it is told about.
    if (status == 3) {
        std::string name(field(rec.dirname));
        botscript_exec("DELDIR", name.c_str());
    }
}

} // namespace

void logdir(const char *dirpath) {
    if (!attached() || !dirlog_keeps(dirpath)) return;
    write_new_record(dirpath);
    run_pending_botscripts();
}

void dirlog_edit(const char *dirpath, const char *newname, int status) {
    if (!attached() || !dirlog_keeps(dirpath)) return;
    edit_record(dirpath, newname, status);
    run_pending_botscripts();
}

void dirlog_update(const char *path, uint64_t bytes, int direction, bool count_file) {
    if (!attached()) return;
    root_section root;
    std::string p(path, strnlen(path, 4095));
    if (!p.empty() && p.back() == '/') p.pop_back();
    // One walk of the file for every level that has no cache entry, before
    // the lock; the walk under it then checks only what changed since.
    dirlog_prescan pre = prescan_dirlog(logged_levels(p));
    korvex_lock_guard lock;
    if (!locked_or_logged(lock, direction == 0 ? "an upload" : "a deletion", p.c_str())) return;

    while (!p.empty()) {
        if (logged(p)) {
            dirlog_rec rec;
            unique_file f = find_in_dirlog(&rec, p.c_str(), &pre);
            if (f) {
                if (rec.status == dirlog_deleted) {
                    rec.status = dirlog_new;
                    rec.time = 0;
                    rec.uid = rec.gid = 0;
                    rec.files = 0;
                    rec.bytes = 0;
                }
                if (direction == 0) {
                    if (count_file) rec.files = static_cast<uint16_t>(rec.files + 1);
                    rec.bytes += bytes;
                } else {
                    if (rec.files) --rec.files;
                    rec.bytes = rec.bytes > bytes ? rec.bytes - bytes : 0;
                }
                write_back(f.get(), rec);
            }
        }
        size_t slash = p.rfind('/');
        if (slash == std::string::npos) {
            error_log("something weird happened during dirlog_update %s and %s", path, p.c_str());
            my_assert_fail("slash != npos", __FILE__, __LINE__, __func__);
        }
        p.resize(slash);
    }
}

void botscript_exec(const char *event, const char *path) {
    struct stat st;
    if (stat(botscript_path, &st) != 0) return;
    if (strpbrk(path, "&;|`")) {
        error_log("bad chars in path, not executing botscript. (path=%s)", path);
        return;
    }
    if (nothing_held()) {
        run_botscript(event, path);
        return;
    }
    if (pending_bot_events.size() >= kMaxPendingBotEvents) {
        error_log("botscript %s %s not run: %zu events wait already", event, path, pending_bot_events.size());
        return;
    }
    pending_bot_events.push_back({event, path});
}

void run_pending_botscripts() {
    if (!nothing_held()) return;
    std::vector<bot_event> events;
    events.swap(pending_bot_events);
    for (const bot_event& e : events) run_botscript(e.event.c_str(), e.path.c_str());
}

bool shown_status(const dirlog_rec& r) {
    return r.status != dirlog_nuked && r.status != dirlog_deleted && dirlog_keeps(r);
}
