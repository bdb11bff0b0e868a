// What the session asks of the online table: sessions per user and group,
// the simultaneous-login and transfer limits, ghost sessions, and the speed
// limiter. The table itself (slot layout, segments, site lock) is in
// db/online_shm.h.
#pragma once
#include "db/online_shm.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <sys/types.h>


int howmanytimes(const char *name);
int howmanygrp(int gid);
int check_simul(const char *name, int limit);
int check_simul_xfers(const char *name, int limit, int uploads);
void killghost(int code, const char *name);
// Whether a slot's command is an upload (STOR or APPE); what it uploads is
// in session/upload_claim.h.
bool slot_is_upload(const online_rec& r);

double calc_time(int slot);
// KB/s of bytes moved in elapsed seconds: 0 under 500 bytes, never 0 above
// (an elapsed time of zero counts as one tenth of a second).
double transfer_speed(uint64_t bytes, double elapsed);
long get_global_rate(const char *path, int download);
void check_rate(const char *path, uint64_t user_limit, int download);
// The `speed_limit` line that applies to one transfer, looked up once and
// again only after the configuration was reloaded: the limiter runs after
// every block, the configuration walk need not.
struct speed_limit {
    unsigned generation = 0;
    bool known = false;
    long section = 0;  // the line's limit for the direction, 0 without a line
    std::string glob;  // the line's path pattern
};
// Looks the limit up for path and direction unless `l` holds it already.
void speed_limit_refresh(speed_limit& l, const char *path, int download);
// True when the limiter has work: a section or a user limit applies.
bool speed_limit_applies(const speed_limit& l, uint64_t user_limit);
// The limiter after a block, with the limit `l` refreshed for path.
void check_rate_with(speed_limit& l, const char *path, uint64_t user_limit, int download);
// What the speed limiter decides for one block, in microseconds: a sleep to
// honour the user's own limit, a further sleep for the section's shared
// limit, and whether the own rate window starts anew.
struct rate_plan {
    int64_t user_sleep = 0;
    int64_t share_sleep = 0;
    bool new_window = false;
};
// The limiter's arithmetic over a table of `slots` records; section_limit 0
// means no `speed_limit` line applies (glob unused then). in_use (null: all)
// tells whether another slot's session is alive.
rate_plan plan_rate(const online_rec *table, int slots, int own, int64_t now_us, int64_t section_limit,
                    const char *glob, uint64_t user_limit, int download, bool (*in_use)(int) = nullptr);

// The action column of WHO for one slot: "UL: name at speed", "DL: ...",
// the command, "PORT", or "IDLE for age". direction: 1 upload, 2 download,
// 0 neither (speed is then not counted in the totals).
struct who_action {
    std::string text;
    int direction = 0;
};
// 0 while the group's login limit is not reached, else the limit.
int maxingroup(int gid, const char *group);

// Elapsed time of the last transfer, set by the transfer code between the end
// of a transfer and its status line: calc_time uses deltax while deltay is set.
extern double deltax;
extern int deltay;
