// The shared-memory cache of dirlog record offsets and the record lookup
// that uses it. Used slots form a prefix of the table; slot 0 holds the most
// recent hit, so the directories a session works in are found at once.
#include "db/dirlog_cache.h"

#include "db/dirlog.h"
#include "db/online_shm.h"
#include "db/recordfile.h"
#include "process/append.h"
#include "process/globals.h"
#include "process/log.h"
#include "process/util.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void bump_generation() {
    if (dirlog_cache_extra) __atomic_add_fetch(&dirlog_cache_extra->generation, 1, __ATOMIC_SEQ_CST);
}

void remember_identity(const struct stat *st) {
    if (!dirlog_cache_extra) return;
    dirlog_cache_trailer& t = *dirlog_cache_extra;
    t.dev = st ? static_cast<uint64_t>(st->st_dev) : 0;
    t.ino = st ? static_cast<uint64_t>(st->st_ino) : 0;
    t.ctime_sec = st ? static_cast<int64_t>(st->st_ctim.tv_sec) : 0;
    t.ctime_nsec = st ? static_cast<int64_t>(st->st_ctim.tv_nsec) : 0;
}

// A rewrite by a tool that keeps the size still gives the file a new change
// time, or a new inode when it was renamed into place.
bool same_identity(const struct stat& st) {
    if (!dirlog_cache_extra) return true;
    const dirlog_cache_trailer& t = *dirlog_cache_extra;
    return t.dev == static_cast<uint64_t>(st.st_dev) && t.ino == static_cast<uint64_t>(st.st_ino) &&
           t.ctime_sec == static_cast<int64_t>(st.st_ctim.tv_sec) &&
           t.ctime_nsec == static_cast<int64_t>(st.st_ctim.tv_nsec);
}

void clear_slot(dirlog_cache_slot& s) {
    memset(s.dirpath, 0, sizeof s.dirpath);
    s.filepos = -1;
    s.state = 0;
}

// Size of the dirlog as the size word stores it: 0xFFFFFFFF when unknown.
uint32_t current_size(const char *failure_format, struct stat *st) {
    std::string path = dirlog_path();
    if (stat(path.c_str(), st) != 0) {
        error_log(failure_format, path.c_str(), errno);
        return 0xFFFFFFFFu;
    }
    return static_cast<uint32_t>(st->st_size);
}

} // namespace

std::string dirlog_path() { return std::string(datapath) + "/logs/dirlog"; }

void init_dirlog_cache() {
    if (!shm_dirlog_cache) return;
    auto *cache = static_cast<dirlog_cache_slot *>(shm_dirlog_cache);
    for (int i = 0; i < DIRLOG_CACHE_SLOTS; ++i) clear_slot(cache[i]);
    std::string path = dirlog_path();
    struct stat st;
    bool known = stat(path.c_str(), &st) == 0;
    *last_dirlog_filesize = known ? static_cast<uint32_t>(st.st_size) : 0xFFFFFFFFu;
    remember_identity(known ? &st : nullptr);
    bump_generation();
}

namespace {

void empty_for_outside_change(uint32_t remembered, uint32_t now) {
    error_log("external utility modified dirlog, remembered filesize %d is not actual %d, this is not an "
           "error, cleaning cache...",
           static_cast<int>(remembered), static_cast<int>(now));
    init_dirlog_cache();
}

} // namespace

dirlog_cache_slot *get_dirlog_cache() {
    kv_assert(is_korvex_locked());
    kv_assert(shm_dirlog_cache != nullptr);
    struct stat st;
    uint32_t now = current_size("dirlog file could not be stated (dirlogpath) %s (errno) %d", &st);
    if (now != *last_dirlog_filesize || (now != 0xFFFFFFFFu && !same_identity(st)))
        empty_for_outside_change(*last_dirlog_filesize, now);
    return static_cast<dirlog_cache_slot *>(shm_dirlog_cache);
}

void return_dirlog_cache(dirlog_cache_slot *cache) {
    kv_assert(is_korvex_locked());
    kv_assert(cache == shm_dirlog_cache);
}

uint32_t dirlog_checked_size() { return *last_dirlog_filesize == 0xFFFFFFFFu ? 0 : *last_dirlog_filesize; }

void dirlog_written(int fd, uint32_t expected) {
    kv_assert(is_korvex_locked());
    struct stat st;
    if (fstat(fd, &st) != 0) {
        error_log("in return_dirlog_cache dirlog file could not be stated (dirlogpath) %s (errno) %d",
               dirlog_path().c_str(), errno);
        *last_dirlog_filesize = 0xFFFFFFFFu;
        remember_identity(nullptr);
        return;
    }
    uint32_t now = static_cast<uint32_t>(st.st_size);
    if (now != expected) {
        empty_for_outside_change(expected, now);
        return;
    }
    *last_dirlog_filesize = expected;
    // The change time this write gave the file, so that only a later
    // rewrite counts as an outside one.
    remember_identity(&st);
}

void dirlog_names_changed() { bump_generation(); }

uint32_t dirlog_generation() {
    return dirlog_cache_extra ? __atomic_load_n(&dirlog_cache_extra->generation, __ATOMIC_SEQ_CST) : 0;
}

int search_cache_for_dir(dirlog_cache_slot *cache, const char *dirpath, int *index) {
    *index = -1;
    for (int i = 0; i < DIRLOG_CACHE_SLOTS; ++i) {
        if (cache[i].state == 0) return -1;
        if (strncmp(cache[i].dirpath, dirpath, sizeof cache[i].dirpath) != 0) continue;
        dirlog_cache_slot hit = cache[i];
        memmove(&cache[1], &cache[0], static_cast<size_t>(i) * sizeof cache[0]);
        cache[0] = hit;
        *index = 0;
        return hit.state == -1 ? -1 : hit.filepos;
    }
    return -1;
}

// With a free slot the entry takes the first one. A full table gives up its
// last slot, the entry no search has wanted for longest, and the new entry
// goes first: dropping the front instead would throw out the most recent
// hit, so that the ancestors of an upload directory, found a moment ago,
// were gone again by the next upload and cost a walk of the file each time.
void add_dir_to_cache(dirlog_cache_slot *cache, const char *dirpath, int filepos) {
    kv_assert(filepos >= -1);
    int free_slot = -1;
    for (int i = 0; i < DIRLOG_CACHE_SLOTS; ++i) {
        if (cache[i].state == 0) { free_slot = i; break; }
    }
    if (free_slot < 0) {
        memmove(&cache[1], &cache[0], (DIRLOG_CACHE_SLOTS - 1) * sizeof cache[0]);
        free_slot = 0;
    }
    dirlog_cache_slot& s = cache[free_slot];
    clear_slot(s);
    snprintf(s.dirpath, sizeof s.dirpath, "%s", dirpath);
    s.filepos = filepos;
    s.state = filepos == -1 ? -1 : 1;
}

bool cached_dir(const dirlog_cache_slot *cache, const char *dirpath) {
    for (int i = 0; i < DIRLOG_CACHE_SLOTS && cache[i].state != 0; ++i)
        if (strncmp(cache[i].dirpath, dirpath, sizeof cache[i].dirpath) == 0) return true;
    return false;
}

void remove_dir_from_cache(dirlog_cache_slot *cache, const char *dirpath) {
    int index;
    search_cache_for_dir(cache, dirpath, &index);
    if (index < 0) {
        error_log("nothing to remove");
        return;
    }
    memmove(&cache[index], &cache[index + 1], static_cast<size_t>(DIRLOG_CACHE_SLOTS - 1 - index) * sizeof cache[0]);
    clear_slot(cache[DIRLOG_CACHE_SLOTS - 1]);
}

bool check_dirlog_struct(const dirlog_rec& record) { return record.status > dirlog_deleted; }

namespace {

bool read_at(FILE *f, long pos, dirlog_rec *rec) {
    if (fseek(f, pos, SEEK_SET) != 0) return false;
    if (fread(rec, sizeof *rec, 1, f) != 1) return false;
    return fseek(f, pos, SEEK_SET) == 0;
}

bool names_equal(const dirlog_rec& rec, std::string_view dirpath) { return field_equals(rec.dirname, dirpath); }

// The older set-aside file is the only copy of that part of the site's
// history: it moves to a name with the time it was set aside (and a number
// when two land in one second) instead of being replaced.
void keep_older_damaged(const std::string& damaged) {
    struct stat st;
    if (lstat(damaged.c_str(), &st) != 0) return;
    char stamp[32] = "";
    struct tm tm;
    time_t when = st.st_ctime;
    if (localtime_r(&when, &tm)) strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    for (int n = 0; n < 100; ++n) {
        std::string kept = damaged + "." + stamp + (n ? "." + std::to_string(n) : "");
        // link() never replaces an existing name, unlike rename().
        if (link(damaged.c_str(), kept.c_str()) == 0) {
            unlink(damaged.c_str());
            return;
        }
        if (errno != EEXIST) break;
    }
    error_log("could not keep the older %s aside, errno %d", damaged.c_str(), errno);
}

// A record with an impossible status: the file is set aside whole and the
// site starts a new one, rather than editing records of a file it cannot trust.
void move_damaged(unique_file& f) {
    error_log("your dirlog seems to be damaged, moving to .damaged and creating new one !!!");
    f.reset();
    std::string damaged = std::string(datapath) + "/logs/dirlog.damaged";
    keep_older_damaged(damaged);
    std::string path = dirlog_path();
    rename(path.c_str(), damaged.c_str());
    kv::unique_fd fresh = open_for_append(path, 0644, "dirlog");
    // Emptied once the new file is in place: the cache then remembers it.
    init_dirlog_cache();
}

// Offsets go into the cache as 32-bit numbers; a record beyond that reach is
// found by scanning instead.
int cacheable(long pos) { return pos <= INT_MAX ? static_cast<int>(pos) : -1; }

enum class scan_result { found, absent, damaged, failed };

// A record that names its directory now: one deleted (or nuked) keeps its
// name for the history, and a rename may since have given the name to
// another record, which is the directory's record then.
bool live(const dirlog_rec& r) { return r.status != dirlog_deleted && r.status != dirlog_nuked; }

// The records [begin, end) from the newest: the newest live one whose name
// is dirpath, else the newest of that name (its offset in *at, *alive
// whether it is live), unless a damaged record comes first.
scan_result scan_back(int fd, size_t begin, size_t end, std::string_view dirpath, long *at, bool *alive = nullptr) {
    scan_result result = scan_result::absent;
    long newest = -1; // of the name, live or not
    bool got_live = false;
    bool whole = walk_records_backward<dirlog_rec>(fd, begin, end, [&](size_t i, const dirlog_rec& r) {
        if (check_dirlog_struct(r)) {
            // One of the name met before the damage is the answer still.
            result = newest >= 0 ? scan_result::found : scan_result::damaged;
            return false;
        }
        if (!names_equal(r, dirpath)) return true;
        long here = static_cast<long>(i * sizeof(dirlog_rec));
        if (newest < 0 || live(r)) newest = here;
        if (!live(r)) return true;
        got_live = true;
        result = scan_result::found;
        return false;
    });
    if (alive) *alive = got_live;
    if (result == scan_result::absent && newest >= 0) {
        if (!whole) return scan_result::failed;
        result = scan_result::found;
    }
    if (result == scan_result::found) *at = newest;
    return whole || result != scan_result::absent ? result : scan_result::failed;
}

// Step 4 with the help of a walk made before the lock was taken: valid when
// no name changed in place since (the generation) and the file is the same
// one, only longer. Records appended meanwhile are newer than any the walk
// saw, so they are searched first; a live one of the walk's goes before a
// newer one that is not. failed: search the whole file.
scan_result from_prescan(FILE *f, const dirlog_prescan& pre, const char *dirpath, long *at) {
    long known = pre.answer(dirpath);
    if (known == dirlog_prescan::unknown || !pre.usable || pre.generation != dirlog_generation())
        return scan_result::failed;
    struct stat st;
    if (fstat(fileno(f), &st) != 0 || static_cast<uint64_t>(st.st_dev) != pre.dev ||
        static_cast<uint64_t>(st.st_ino) != pre.ino)
        return scan_result::failed;
    size_t count = static_cast<size_t>(st.st_size) / sizeof(dirlog_rec);
    if (count < pre.count) return scan_result::failed;
    bool alive = false;
    scan_result tail = scan_back(fileno(f), pre.count, count, dirpath, at, &alive);
    if (tail == scan_result::found && !alive && known >= 0) {
        dirlog_rec r;
        if (!read_at(f, known, &r)) return scan_result::failed;
        if (live(r)) *at = known;
        return scan_result::found;
    }
    if (tail != scan_result::absent) return tail;
    if (known < 0) return scan_result::absent;
    *at = known;
    return scan_result::found;
}

} // namespace

long dirlog_prescan::answer(const char *dirpath) const {
    for (const auto& [name, at] : found)
        if (name == dirpath) return at;
    return unknown;
}

dirlog_prescan prescan_dirlog(const std::vector<std::string>& dirpaths) {
    dirlog_prescan pre;
    if (!shm_dirlog_cache || !dirlog_cache_extra || dirpaths.empty()) return pre;
    std::vector<std::string> wanted;
    {
        // Directories the cache answers need no walk.
        korvex_lock_guard lock;
        if (lock.busy()) return pre; // the writer after it waits again, and says so
        dirlog_cache_slot *cache = get_dirlog_cache();
        for (const std::string& d : dirpaths)
            if (dirlog_keeps(d) && !cached_dir(cache, d.c_str())) wanted.push_back(d);
        pre.generation = dirlog_generation();
        return_dirlog_cache(cache);
    }
    if (wanted.empty()) return pre;
    kv::unique_fd fd(open(dirlog_path().c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (!fd.ok() || fstat(fd.get(), &st) != 0) return pre;
    pre.dev = static_cast<uint64_t>(st.st_dev);
    pre.ino = static_cast<uint64_t>(st.st_ino);
    pre.count = static_cast<size_t>(st.st_size) / sizeof(dirlog_rec);
    for (const std::string& d : wanted) pre.found.emplace_back(d, -1L);
    std::vector<bool> settled(wanted.size()); // a live record found: the answer
    size_t left = wanted.size();
    // A damaged record ends the walk: the names not settled before it are
    // left to the search under the lock, which meets the damage too.
    bool whole = walk_records_backward<dirlog_rec>(fd.get(), 0, pre.count, [&](size_t i, const dirlog_rec& r) {
        if (check_dirlog_struct(r)) {
            for (size_t k = 0; k < pre.found.size(); ++k)
                if (!settled[k]) pre.found[k].second = dirlog_prescan::unknown;
            return false;
        }
        for (size_t k = 0; k < pre.found.size(); ++k) {
            auto& [want, at] = pre.found[k];
            if (settled[k] || !field_equals(r.dirname, want)) continue;
            if (at == -1 || live(r)) at = static_cast<long>(i * sizeof(dirlog_rec));
            if (live(r)) settled[k] = true, --left;
        }
        return left > 0;
    });
    pre.usable = whole;
    return pre;
}

unique_file find_in_dirlog(dirlog_rec *record, const char *dirpath, const dirlog_prescan *pre) {
    if (!dirlog_keeps(dirpath)) return nullptr; // no record can name it
    dirlog_cache_slot *cache = get_dirlog_cache();
    struct returner {
        dirlog_cache_slot *c;
        ~returner() { return_dirlog_cache(c); }
    } give_back{cache};

    int fd = open_kept_file(dirlog_path(), O_RDWR, 0, "dirlog").release();
    unique_file f(fd < 0 ? nullptr : fdopen(fd, "r+b"));
    if (!f) {
        if (fd >= 0) close(fd);
        return nullptr;
    }

    int index;
    int pos = search_cache_for_dir(cache, dirpath, &index);
    if (index >= 0) {
        if (pos >= 0) {
            if (read_at(f.get(), pos, record)) {
                if (check_dirlog_struct(*record)) {
                    move_damaged(f);
                    return nullptr;
                }
                if (names_equal(*record, dirpath)) return f;
            }
            remove_dir_from_cache(cache, dirpath);
        } else if (cache[0].state == -1) {
            return nullptr;
        } else {
            error_log("something was wrong with cache, the dir was found was status wasnt -1 for %s", dirpath);
            remove_dir_from_cache(cache, dirpath);
            return nullptr;
        }
    }

    long at = -1;
    scan_result r = pre ? from_prescan(f.get(), *pre, dirpath, &at) : scan_result::failed;
    if (r == scan_result::found) {
        // The walk's answer is checked like a cached offset.
        if (!read_at(f.get(), at, record) || check_dirlog_struct(*record) || !names_equal(*record, dirpath))
            r = scan_result::failed;
    }
    if (r == scan_result::failed) {
        struct stat st;
        if (fstat(fileno(f.get()), &st) != 0) return nullptr;
        r = scan_back(fileno(f.get()), 0, static_cast<size_t>(st.st_size) / sizeof(dirlog_rec), dirpath, &at);
        if (r == scan_result::found && !read_at(f.get(), at, record)) return nullptr;
    }
    switch (r) {
    case scan_result::found:
        if (cacheable(at) >= 0) add_dir_to_cache(cache, dirpath, cacheable(at));
        return f;
    case scan_result::absent:
        add_dir_to_cache(cache, dirpath, -1);
        return nullptr;
    case scan_result::damaged:
        move_damaged(f);
        return nullptr;
    case scan_result::failed:
        break;
    }
    return nullptr;
}
