// In-memory form of one group account file (groups/<name> under datapath),
// and the locking, loading and writing of those files.
#pragma once
#include <cstdint>
#include <string>

// Slot counters: a positive value is the number left, 0 none left, -1
// unlimited; -2 (leech and allotment slots) means not to be given at all.
struct group_rec {
    char name[25];
    char comment[65];
    int16_t slots;
    int16_t leech_slots;
    int16_t allotment_slots;
    uint64_t max_allotment_size; // kilobytes
    char description[65];
    int16_t max_logins;          // below 1: no limit
};

extern group_rec gf; // the group record last loaded

// One tokenised line (keyword, then up to six values) applied to gf: SLOTS
// and SIMULT; other keywords are ignored.
void groupfile_parseval(char **words, int nwords);
// The whole account file text for a record, in the writer's order.
std::string format_groupfile(const group_rec &g);

// 1 when the name could be a group account file in the groups directory.
int isgroupfile(const char *name);
// 0 locked; 1 not (no such group in the site group file, or a live holder).
int lock_groupfile(const char *name);
// 0 when the lock is free, ours, or was broken; 1 when a live holder kept it.
int wait_for_gunlock(const char *name);
// Removes the lock when this process holds it.
void unlock_groupfile(const char *name);
// 0 with the file in gf, 1 on failure.
int load_groupfile(const char *name);
// Lock, then load; 1 when the lock failed. A failed load keeps the lock.
int lockload_groupfile(const char *name);
// Writes the record to groups/<its name> and releases the lock: 0 written.
int update_groupfile(group_rec g);
// The same write keeping the lock, for a change that may still have to be
// put back: 0 written, 1 not (the old file stays whole).
int write_groupfile(const group_rec &g);
