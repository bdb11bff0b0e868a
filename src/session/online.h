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
// The per-account session limits of a login, tested and taken in one step
// under the site lock, so that of many logins at once exactly as many pass
// as the limits allow: per_host > 0 limits the sessions from this host,
// max_logins != 0 the account's sessions. Passing puts the name into the
// own slot, where the next login counts it.
enum class login_room { ok, host_full, account_full, busy };
login_room claim_login(const char *name, int per_host, int max_logins);
// The same for a transfer: the user's own limit (own >= 0) and the site's
// (total >= 0) of simultaneous downloads or uploads; passing marks the own
// slot as transferring (bytes_xfer 1) before the lock is given back.
enum class xfer_room { ok, own_full, site_full, busy };
xfer_room claim_transfer(const char *name, int own, int total, int uploads);
void killghost(int code, const char *name);
// Ends the session in slot i from outside (SIGTERM); the slot stops counting
// as that user's session at once, but stays its process's (with the upload
// it may still be settling) until the process is gone.
void end_session_of_slot(int i);
// A slot so ended, its process still on its way out: no session any more.
bool slot_ended(const online_rec& r);
// The sessions of `name` so ended whose processes still settle what they
// did: the account must stay as they knew it until they are gone.
int ending_sessions_of(const char *name);
// Whether a slot's command is an upload (STOR or APPE); what it uploads is
// in session/upload_claim.h.
bool slot_is_upload(const online_rec& r);

double calc_time(int slot);
// KB/s of bytes moved in elapsed seconds: 0 under 500 bytes, never 0 above
// (an elapsed time of zero counts as one tenth of a second).
double transfer_speed(uint64_t bytes, double elapsed);
long get_global_rate(const char *path, int download);
// The `speed_limit` line that applies to one transfer, looked up once and
// again only after the configuration was reloaded: the limiter runs after
// every block, the configuration walk need not.
struct speed_limit {
    unsigned generation = 0;
    bool known = false;
    long section = 0;  // the line's limit for the direction, 0 without a line
    uint64_t key = 0;  // the line's shared clock (db/section_pace.h)
};
// Looks the limit up for path and direction unless `l` holds it already.
void speed_limit_refresh(speed_limit& l, const char *path, int download);
// True when the limiter has work: a section or a user limit applies.
bool speed_limit_applies(const speed_limit& l, uint64_t user_limit);
// What the user's own limit asks after a block, in microseconds: a wait,
// and whether the own rate window starts anew (it does each second, so a
// pause of the client is never made up by a burst).
struct rate_plan {
    int64_t user_sleep = 0;
    bool new_window = false;
};
// The user limit's arithmetic over the own slot's window at now_us.
rate_plan plan_rate(const online_rec& me, int64_t now_us, uint64_t user_limit);
// The limiter after a block of n bytes, with the limit `l` refreshed for
// path: the monotonic microseconds until which the transfer waits (the
// user's own limit and the section's shared clock), or 0.
int64_t rate_wait_until(speed_limit& l, const char *path, uint64_t user_limit, int download, size_t n);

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
