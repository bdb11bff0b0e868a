// The shared-memory cache of dirlog record offsets and the record lookup
// that uses it. Used slots form a prefix of the table; slot 0 holds the most
// recent hit, so the directories a session works in are found at once.
#pragma once
#include "db/dirlog.h"

#include <string>
#include <utility>
#include <vector>

std::string dirlog_path();
// The segment, emptied first when the dirlog's size is not the one the
// daemon last left it with (an outside program changed the file).
dirlog_cache_slot *get_dirlog_cache();
// Hands the cache back. The remembered size stays the one checked when the
// cache was taken, or the one a writer's own write produced (dirlog_written):
// a size read now could include an outside program's append, which the
// cache would then never learn of.
void return_dirlog_cache(dirlog_cache_slot *cache);
// After a writer's own write through fd, site lock held: expected is the
// size that write leaves, the remembered size plus the record when it
// appended. The file at exactly that size is remembered as the daemon's own;
// at any other an outside program wrote meanwhile, perhaps the record of a
// directory cached as having none, and the cache is emptied.
void dirlog_written(int fd, uint32_t expected);
// The remembered size as a base for the size after an append: 0 when the
// file could not be examined (an append then creates it).
uint32_t dirlog_checked_size();
// Empties a newly created cache segment.
void init_dirlog_cache();
// Slot operations over DIRLOG_CACHE_SLOTS slots. search: -1 with *index -1
// when not cached; otherwise the entry moves to slot 0 (*index 0) and the
// result is its offset, -1 for a directory known to have no record.
int search_cache_for_dir(dirlog_cache_slot *cache, const char *dirpath, int *index);
void add_dir_to_cache(dirlog_cache_slot *cache, const char *dirpath, int filepos);
void remove_dir_from_cache(dirlog_cache_slot *cache, const char *dirpath);
// Whether the cache answers for dirpath (an offset or "no record"), without
// moving the entry.
bool cached_dir(const dirlog_cache_slot *cache, const char *dirpath);

// Record names change in place only by a rename, or when an outside program
// rewrote the file (the cache is then emptied): both bump a counter in the
// segment, which a search made without the site lock compares against.
void dirlog_names_changed();
uint32_t dirlog_generation();

// What a walk of the dirlog made without the site lock found for some
// directories, so that a writer holds the lock for a check of what changed
// since rather than for a walk over the whole file.
struct dirlog_prescan {
    static constexpr long unknown = -2;
    bool usable = false;
    uint64_t dev = 0, ino = 0;
    size_t count = 0;        // whole records the walk covered
    uint32_t generation = 0;
    std::vector<std::pair<std::string, long>> found; // offset, -1 no record, unknown
    long answer(const char *dirpath) const;
};
// Walks the dirlog once, newest first, for those of dirpaths the cache does
// not answer. Takes the site lock briefly: call it before taking it.
dirlog_prescan prescan_dirlog(const std::vector<std::string>& dirpaths);

// The dirlog opened "r+b" and positioned at the record of dirpath, which is
// read into *record; or null. Site lock required. A prescan made before the
// lock answers in place of the walk over the file when it is still valid.
unique_file find_in_dirlog(dirlog_rec *record, const char *dirpath, const dirlog_prescan *pre = nullptr);
bool check_dirlog_struct(const dirlog_rec& record);
