// The upload dupe check: is the name already in the dupefile inside the
// window? Sessions keep the newest records in memory so that repeated
// checks (a client trying a whole release again) do not read the file.
#include "db/dupe.h"

#include "db/recordfile.h"
#include "process/config.h"
#include "process/globals.h"
#include "process/util.h"
#include "process/wildcard.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <strings.h>
#include <sys/stat.h>

namespace {

std::vector<dupefile_rec> df_cache; // oldest first, at most DF_CACHE_SIZE
bool cache_filled = false;          // false forces a reload

// The dupefile as it was when the cache was filled. UNDUPE rewrites records
// in place within the same second, so neither a whole-second time nor the
// size alone tells that the file changed: the change time to the
// nanosecond, the size and the file itself must all be the same.
struct file_stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec ctime{};
};
file_stamp cache_stamp;
// The coarse clock (the one file times come from) read before the fill's
// fstat. A change in the same clock tick as the fill leaves the change time
// as it was, so a file changed at or after this tick proves nothing.
struct timespec cache_clock{};

bool before(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

struct timespec coarse_now() {
    struct timespec t{};
    clock_gettime(CLOCK_REALTIME_COARSE, &t);
    return t;
}

void stamp_cache(const struct stat& st, const struct timespec& clock) {
    cache_stamp = {st.st_dev, st.st_ino, st.st_size, st.st_ctim};
    cache_clock = clock;
    cache_filled = true;
}

// The cache may answer only for the very file it was filled from. A fill
// stamped later than now (the clock stepped back) proves nothing either.
bool cache_fresh(const struct stat& st, const struct timespec& now) {
    return cache_filled && cache_stamp.dev == st.st_dev && cache_stamp.ino == st.st_ino &&
           cache_stamp.size == st.st_size && cache_stamp.ctime.tv_sec == st.st_ctim.tv_sec &&
           cache_stamp.ctime.tv_nsec == st.st_ctim.tv_nsec && before(cache_stamp.ctime, cache_clock) &&
           !before(now, cache_clock);
}

// The file as the last check that found no dupe walked it: every record
// before `count` was either older than the window or another name.
struct clean_check {
    std::string name;
    bool nocase = false;
    dev_t dev = 0;
    ino_t ino = 0;
    size_t count = 0;
} last_clean;

void remember_clean(const char *name, bool nocase, const struct stat *st, long count) {
    last_clean.name = name;
    last_clean.nocase = nocase;
    last_clean.dev = st ? st->st_dev : 0;
    last_clean.ino = st ? st->st_ino : 0;
    last_clean.count = st ? static_cast<size_t>(count) : 0;
}

// Called for every record of a walk over the whole file: no copy of the name.
bool same_name(const dupefile_rec& r, const char *name, size_t len, bool nocase) {
    if (!nocase) return field_equals(r.name, std::string_view(name, len));
    std::string_view stored = field(r.name);
    return stored.size() == len && strncasecmp(stored.data(), name, len) == 0;
}

// Reads `count` records starting at record `first` into out: those read
// whole. The walk reuses one buffer, which then is not cleared again for
// every chunk.
void read_chunk(int fd, long first, long count, std::vector<dupefile_rec>& out) {
    if (count <= 0) {
        out.clear();
        return;
    }
    out.resize(record_walk::read_block(fd, static_cast<size_t>(first), static_cast<size_t>(count), out));
}

enum class walk { dupe, expired, none };

// Newest record first: deleted entries are skipped, the first record older
// than the window ends the walk.
walk walk_back(const std::vector<dupefile_rec>& recs, const char *name, uint32_t cutoff, bool nocase,
               dupefile_rec *hit) {
    size_t len = strlen(name);
    for (size_t i = recs.size(); i-- > 0;) {
        if (recs[i].time == 0) continue;
        if (recs[i].time < cutoff) return walk::expired;
        if (same_name(recs[i], name, len, nocase)) {
            *hit = recs[i];
            return walk::dupe;
        }
    }
    return walk::none;
}

} // namespace

std::string dupefile_path() { return std::string(datapath) + "/logs/dupefile"; }
std::string dupelog_path() { return std::string(datapath) + "/logs/dupelog"; }

const char *last_component(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

bool dupe_settings(dupe_window *w) {
    acl_entry *cursor = nullptr;
    acl_entry *e = getaclentry("dupe_check", &cursor);
    if (!e || !e->arg[0]) return false;
    long days = atol(e->arg[0]);
    if (days == 0) return false;
    w->nocase = e->arg[1] && strcmp(e->arg[1], "yes") == 0;
    // A window longer than the stored times reach means "every record"; in
    // 32 bits it would wrap round to a cutoff in the future and find nothing.
    int64_t cutoff = static_cast<int64_t>(time(nullptr) + zonecorr) - static_cast<int64_t>(days) * 86400;
    w->cutoff = static_cast<uint32_t>(std::clamp<int64_t>(cutoff, 0, UINT32_MAX));
    return true;
}

bool ignored_type(const char *name) {
    acl_entry *cursor = nullptr;
    while (acl_entry *e = getaclentry("ignore_type", &cursor)) {
        for (int i = 0; i < ACL_MAX_ARGS && e->arg[i]; ++i)
            if (match(name, e->arg[i])) return true;
    }
    return false;
}

int nodupecheck(const char *path) {
    acl_entry *cursor = nullptr;
    while (acl_entry *e = getaclentry("nodupecheck", &cursor)) {
        if (!e->arg[0]) return 0;
        if (compare(e->arg[0], path, 1)) return 1;
    }
    return 0;
}

void drop_dupe_cache() { cache_filled = false; }

bool dupechk(const char *name, uint32_t cutoff, bool nocase, dupefile_rec *hit) {
    remember_clean(name, nocase, nullptr, 0);
    kv::unique_fd f(open(dupefile_path().c_str(), O_RDONLY | O_CLOEXEC));
    struct timespec clock = coarse_now();
    struct stat st;
    if (!f.ok() || fstat(f.get(), &st) != 0) return false;
    long count = static_cast<long>(st.st_size / static_cast<off_t>(sizeof(dupefile_rec)));

    if (!cache_filled) {
        long first = count > DF_CACHE_SIZE ? count - DF_CACHE_SIZE : 0;
        read_chunk(f.get(), first, count - first, df_cache);
        stamp_cache(st, clock);
    }
    if (cache_fresh(st, coarse_now()) && walk_back(df_cache, name, cutoff, nocase, hit) == walk::dupe) return true;

    std::vector<dupefile_rec> chunk;
    for (long end = count; end > 0;) {
        long first = end > DF_CACHE_SIZE ? end - DF_CACHE_SIZE : 0;
        read_chunk(f.get(), first, end - first, chunk);
        if (chunk.empty()) return false;
        if (end == count) {
            df_cache = chunk;
            stamp_cache(st, clock);
        }
        walk w = walk_back(chunk, name, cutoff, nocase, hit);
        if (w == walk::dupe) return true;
        if (w == walk::expired) break;
        end = first;
    }
    remember_clean(name, nocase, &st, count);
    return false;
}

bool dupechk_again(int fd, const char *name, uint32_t cutoff, bool nocase, dupefile_rec *hit) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    size_t count = static_cast<size_t>(st.st_size) / sizeof(dupefile_rec);
    // In place a record only ever loses its time, so what the check walked
    // cannot have become a dupe; a compaction puts a new file in place.
    bool known = last_clean.name == name && last_clean.nocase == nocase && last_clean.dev == st.st_dev &&
                 last_clean.ino == st.st_ino && last_clean.count <= count;
    size_t len = strlen(name);
    bool dupe = false;
    walk_records_backward<dupefile_rec>(fd, known ? last_clean.count : 0, count,
                                        [&](size_t, const dupefile_rec& r) {
        if (r.time == 0) return true;
        if (r.time < cutoff) return false;
        if (!same_name(r, name, len, nocase)) return true;
        *hit = r;
        dupe = true;
        return false;
    });
    return dupe;
}

std::string mmddyy(time_t site_time) {
    struct tm tm;
    char buf[16] = "";
    if (localtime_r(&site_time, &tm)) strftime(buf, sizeof buf, "%m%d%y", &tm);
    return buf;
}
