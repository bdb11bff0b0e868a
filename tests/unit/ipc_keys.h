// System V keys for the online tables (the key) and directory-log caches
// (key + 1) that unit tests make. Every key handed out is written down
// beside the test binary before anything exists under it, removed with its
// semaphore when the test ends, and what a test that never ended (a crash,
// a kill) left is removed by the next start of the binary.
#pragma once
#include <sys/types.h>

// A key of this process's own: 0x60000000 | pid << 4 | n << 1, so that tests
// running side by side never meet.
key_t unit_ipc_key();
// Removes the segments under key and key + 1 and the semaphore under key.
void remove_unit_ipc(key_t key);
// Removes what this process's tests made (at each test's end).
void remove_own_unit_ipc();
// Removes what processes of this binary that are gone left behind.
void remove_stale_unit_ipc();
