// The dupe databases: the dupefile of uploaded names with its per-process
// cache of the newest records, and the dupelog of created directories.
#pragma once
#include "db/records.h"

#include <ctime>
#include <string>
#include <vector>

// Records per chunk read from the dupefile, and the size of the cache.
#define DF_CACHE_SIZE 1820

std::string dupefile_path();
std::string dupelog_path();

// The `dupe_check` window: false when dupe handling is off.
struct dupe_window {
    uint32_t cutoff = 0; // records older than this do not count
    bool nocase = false;
};
bool dupe_settings(dupe_window *w);
// A name that an `ignore_type` glob matches is never checked, added or removed.
bool ignored_type(const char *name);
// The text after the last '/' of a path (the path itself when it has none).
const char *last_component(const char *path);

// 1 when a `nodupecheck` line exempts the upload path from the check and
// from the new record (the upload command asks before check_dupe).
int nodupecheck(const char *path);
// The search behind check_dupe: the in-process cache first, then the file
// from its newest end. Returns the matching record through *hit.
bool dupechk(const char *name, uint32_t cutoff, bool nocase, dupefile_rec *hit);
// Forget the cached records (another writer changed the file).
void drop_dupe_cache();
// dupechk again for a name about to be added, with the dupefile lock held
// on fd: another upload of the name may have added its record since the
// check. Only the records appended after the ones the last check of this
// name walked are read, unless the file was replaced meanwhile.
bool dupechk_again(int fd, const char *name, uint32_t cutoff, bool nocase, dupefile_rec *hit);

// MMDDYY of a site time.
std::string mmddyy(time_t site_time);

