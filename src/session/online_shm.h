// Set-up and release of the online table, its semaphore and the
// directory-log cache segment.
//
// Every daemon of a site races every other at connection time, so the
// set-up is written to survive the races the old design lost:
// - the semaphore is looked up, else created exclusively; losing the
//   creation race means looking it up again;
// - the last process to leave removes the table and the semaphore while it
//   holds the lock, so a starting process either attaches before that (and
//   the leaver sees two attachments and removes nothing) or finds its
//   semaphore gone (EIDRM/EINVAL) and does the whole set-up again;
// - a slot is claimed under the lock, and only a slot whose holder is gone
//   for certain (kill gives ESRCH) is taken over.
#pragma once
#include "session/online.h"
#include <cstdint>

extern online_rec *online; // the attached table (NULL before init_shm)
extern int PID;            // this session's slot, -1 before one is claimed
extern int max_users;      // slots in the table
extern int non_exempt;     // sessions allowed to users without the exempt flag
extern void *shm_dirlog_cache;          // the attached directory-log cache
extern uint32_t *last_dirlog_filesize;  // its size word
// Set-up at session start: semaphore, table and cache segments, own slot.
// Ends the session itself on failure.
void init_shm();
// At logout: zero the own slot; the last process removes table and semaphore.
void clear_pid();
void korvex_lock();
void korvex_unlock();
int is_korvex_locked();
// Holds the site lock for a scope.
class korvex_lock_guard {
public:
    korvex_lock_guard() { korvex_lock(); }
    ~korvex_lock_guard() {
        if (is_korvex_locked()) korvex_unlock();
    }
    korvex_lock_guard(const korvex_lock_guard&) = delete;
    korvex_lock_guard& operator=(const korvex_lock_guard&) = delete;
};
// The own slot, or NULL before one is claimed.
online_rec *my_slot();
// A slot's procid may be given to kill(): not 0 or 1, and not a value kill()
// would take for a process group.
bool pid_is_signalable(uint32_t procid);
