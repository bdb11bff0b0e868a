// The shared-memory cache of dirlog record offsets and the record lookup
// that uses it. Used slots form a prefix of the table; slot 0 holds the most
// recent hit, so the directories a session works in are found at once.
#include "db/dirlog_cache.h"
#include "db/dirlog.h"

#include "process/globals.h"
#include "process/log.h"
#include "process/util.h"
#include "db/online_shm.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <sys/stat.h>

namespace {

void clear_slot(dirlog_cache_slot& s) {
    memset(s.dirpath, 0, sizeof s.dirpath);
    s.filepos = -1;
    s.state = 0;
}

// Size of the dirlog as the size word stores it: 0xFFFFFFFF when unknown.
uint32_t current_size(const char *failure_format) {
    std::string path = dirlog_path();
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        kv_log(2, "error.log", failure_format, path.c_str(), errno);
        return 0xFFFFFFFFu;
    }
    return static_cast<uint32_t>(st.st_size);
}

} // namespace

std::string dirlog_path() { return std::string(datapath) + "/logs/dirlog"; }

void init_dirlog_cache() {
    if (!shm_dirlog_cache) return;
    auto *cache = static_cast<dirlog_cache_slot *>(shm_dirlog_cache);
    for (int i = 0; i < DIRLOG_CACHE_SLOTS; ++i) clear_slot(cache[i]);
    std::string path = dirlog_path();
    struct stat st;
    *last_dirlog_filesize = stat(path.c_str(), &st) == 0 ? static_cast<uint32_t>(st.st_size) : 0xFFFFFFFFu;
}

dirlog_cache_slot *get_dirlog_cache() {
    kv_assert(is_korvex_locked());
    kv_assert(shm_dirlog_cache != nullptr);
    uint32_t now = current_size("dirlog file could not be stated (dirlogpath) %s (errno) %d");
    if (now != *last_dirlog_filesize) {
        kv_log(2, "error.log",
               "external utility modified dirlog, remembered filesize %d is not actual %d, this is not an "
               "error, cleaning cache...",
               static_cast<int>(*last_dirlog_filesize), static_cast<int>(now));
        init_dirlog_cache();
    }
    return static_cast<dirlog_cache_slot *>(shm_dirlog_cache);
}

void update_dirlog_filesize() {
    *last_dirlog_filesize =
        current_size("in return_dirlog_cache dirlog file could not be stated (dirlogpath) %s (errno) %d");
}

void return_dirlog_cache(dirlog_cache_slot *cache) {
    kv_assert(is_korvex_locked());
    kv_assert(cache == shm_dirlog_cache);
    update_dirlog_filesize();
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

void add_dir_to_cache(dirlog_cache_slot *cache, const char *dirpath, int filepos) {
    kv_assert(filepos >= -1);
    int free_slot = -1;
    for (int i = 0; i < DIRLOG_CACHE_SLOTS; ++i) {
        if (cache[i].state == 0) { free_slot = i; break; }
    }
    if (free_slot < 0) {
        memmove(&cache[0], &cache[1], (DIRLOG_CACHE_SLOTS - 1) * sizeof cache[0]);
        free_slot = DIRLOG_CACHE_SLOTS - 1;
    }
    dirlog_cache_slot& s = cache[free_slot];
    clear_slot(s);
    snprintf(s.dirpath, sizeof s.dirpath, "%s", dirpath);
    s.filepos = filepos;
    s.state = filepos == -1 ? -1 : 1;
}

void remove_dir_from_cache(dirlog_cache_slot *cache, const char *dirpath) {
    int index;
    search_cache_for_dir(cache, dirpath, &index);
    if (index < 0) {
        kv_log(2, "error.log", "nothing to remove");
        return;
    }
    memmove(&cache[index], &cache[index + 1], static_cast<size_t>(DIRLOG_CACHE_SLOTS - 1 - index) * sizeof cache[0]);
    clear_slot(cache[DIRLOG_CACHE_SLOTS - 1]);
}

bool check_dirlog_struct(const dirlog_rec& record) { return record.status > 3; }

namespace {

bool read_at(FILE *f, long pos, dirlog_rec *rec) {
    if (fseek(f, pos, SEEK_SET) != 0) return false;
    if (fread(rec, sizeof *rec, 1, f) != 1) return false;
    return fseek(f, pos, SEEK_SET) == 0;
}

bool names_equal(const dirlog_rec& rec, const char *dirpath) {
    return field(rec.dirname) == std::string_view(dirpath);
}

// A record with an impossible status: the file is set aside whole and the
// site starts a new one, rather than editing records of a file it cannot trust.
void move_damaged(dirlog_cache_slot *cache, unique_file& f) {
    kv_log(2, "error.log", "your dirlog seems to be damaged, moving to .damaged and creating new one !!!");
    f.reset();
    init_dirlog_cache();
    (void)cache;
    std::string damaged = std::string(datapath) + "/logs/dirlog.damaged";
    unlink(damaged.c_str());
    std::string path = dirlog_path();
    rename(path.c_str(), damaged.c_str());
    unique_file fresh(fopen(path.c_str(), "abe"));
}

// Offsets go into the cache as 32-bit numbers; a record beyond that reach is
// found by scanning instead.
int cacheable(long pos) { return pos <= INT_MAX ? static_cast<int>(pos) : -1; }

} // namespace

unique_file find_in_dirlog(dirlog_rec *record, const char *dirpath) {
    dirlog_cache_slot *cache = get_dirlog_cache();
    struct returner {
        dirlog_cache_slot *c;
        ~returner() { return_dirlog_cache(c); }
    } give_back{cache};

    unique_file f(fopen(dirlog_path().c_str(), "r+be"));
    if (!f) return nullptr;

    int index;
    int pos = search_cache_for_dir(cache, dirpath, &index);
    if (index >= 0) {
        if (pos >= 0) {
            if (read_at(f.get(), pos, record)) {
                if (check_dirlog_struct(*record)) {
                    move_damaged(cache, f);
                    return nullptr;
                }
                if (names_equal(*record, dirpath)) return f;
            }
            remove_dir_from_cache(cache, dirpath);
        } else if (cache[0].state == -1) {
            return nullptr;
        } else {
            kv_log(2, "error.log",
                   "something was wrong with cache, the dir was found was status wasnt -1 for %s", dirpath);
            remove_dir_from_cache(cache, dirpath);
            return nullptr;
        }
    }

    if (fseek(f.get(), 0, SEEK_END) != 0) return nullptr;
    long size = ftell(f.get());
    if (size < 0) return nullptr;
    long count = size / static_cast<long>(sizeof(dirlog_rec));
    for (long i = count - 1; i >= 0; --i) {
        long at = i * static_cast<long>(sizeof(dirlog_rec));
        if (!read_at(f.get(), at, record)) return nullptr;
        if (check_dirlog_struct(*record)) {
            move_damaged(cache, f);
            return nullptr;
        }
        if (names_equal(*record, dirpath)) {
            if (cacheable(at) >= 0) add_dir_to_cache(cache, dirpath, cacheable(at));
            return f;
        }
    }
    add_dir_to_cache(cache, dirpath, -1);
    return nullptr;
}
