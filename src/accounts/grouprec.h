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

