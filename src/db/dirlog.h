// The directory log: one dirlog_rec per directory created where the site
// logs directories, with a cache of record offsets in shared memory that all
// sessions of the site use. Every cache operation runs under the site lock.
#pragma once
#include "db/records.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

// One slot of the shared-memory offset cache; other programs of the site may
// attach the segment, so the layout is fixed.
struct __attribute__((packed)) dirlog_cache_slot {
    char dirpath[4096];
    int32_t filepos; // offset of the record in the dirlog, -1 when none
    int32_t state;   // 0 free, 1 valid offset, -1 known to have no record
};
static_assert(sizeof(dirlog_cache_slot) == 4104);
static_assert(offsetof(dirlog_cache_slot, dirpath) == 0);
static_assert(offsetof(dirlog_cache_slot, filepos) == 4096);
static_assert(offsetof(dirlog_cache_slot, state) == 4100);

#define DIRLOG_CACHE_SLOTS 512
static_assert(DIRLOG_CACHE_SLOTS * sizeof(dirlog_cache_slot) == 0x201000);

struct file_closer {
    void operator()(FILE *f) const { if (f) fclose(f); }
};
using unique_file = std::unique_ptr<FILE, file_closer>;

// The site's bot hook: event word and path as the program's two arguments,
// waited for up to a bound. Nothing runs while a lock or a privileged section
// is held: an event told then waits for run_pending_botscripts(), which the
// writers below call once their own lock and section are given back, and a
// caller that told one inside its own section calls after that section.
void botscript_exec(const char *event, const char *path);
void run_pending_botscripts();

// The writers of the directory log.
void logdir(const char *dirpath);
// newname NULL or a new path; status dirlog_status_kept, or the new status.
inline constexpr int dirlog_status_kept = 0;
void dirlog_edit(const char *dirpath, const char *newname, int status);
// direction 0 an upload into path, 1 a removal of a file of path; a
// resume or an append adds bytes to a file counted already (count_file
// false).
void dirlog_update(const char *path, uint64_t bytes, int direction, bool count_file = true);
// Whether the new-directory listings show a record: all but the nuked, the
// deleted and a name cut at the field's end (dirlog_keeps).
bool shown_status(const dirlog_rec& r);
