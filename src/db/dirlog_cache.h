// The shared-memory cache of dirlog record offsets and the record lookup
// that uses it. Used slots form a prefix of the table; slot 0 holds the most
// recent hit, so the directories a session works in are found at once.
#pragma once
#include "db/dirlog.h"
#include <string>

std::string dirlog_path();
// The segment, emptied first when the dirlog's size is not the one the
// daemon last left it with (an outside program changed the file).
dirlog_cache_slot *get_dirlog_cache();
// Hands the cache back and remembers the dirlog's size as it is now.
void return_dirlog_cache(dirlog_cache_slot *cache);
void update_dirlog_filesize();
// Empties a newly created cache segment.
void init_dirlog_cache();
// Slot operations over DIRLOG_CACHE_SLOTS slots. search: -1 with *index -1
// when not cached; otherwise the entry moves to slot 0 (*index 0) and the
// result is its offset, -1 for a directory known to have no record.
int search_cache_for_dir(dirlog_cache_slot *cache, const char *dirpath, int *index);
void add_dir_to_cache(dirlog_cache_slot *cache, const char *dirpath, int filepos);
void remove_dir_from_cache(dirlog_cache_slot *cache, const char *dirpath);
// The dirlog opened "r+b" and positioned at the record of dirpath, which is
// read into *record; or null. Site lock required.
unique_file find_in_dirlog(dirlog_rec *record, const char *dirpath);
bool check_dirlog_struct(const dirlog_rec& record);
