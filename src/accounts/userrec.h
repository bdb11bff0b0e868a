// In-memory form of one user account file (users/<name> under datapath).
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#define MAX_SECTIONS 10
#define MAX_GROUPS 10

struct transfer_counter {
    uint32_t files;
    uint64_t kbytes;
    uint64_t seconds;
};

// Index of the eight counters of a section_block, in file order.
enum { ALLUP, ALLDN, WKUP, WKDN, DAYUP, DAYDN, MONTHUP, MONTHDN, NUM_COUNTERS };

struct section_block {
    int64_t credits;   // kilobytes
    int16_t ratio;     // 0 leech, -1 the ratio of section 0
    transfer_counter xfer[NUM_COUNTERS];
    int64_t last_nuke;
    uint32_t times_nuked;
    uint64_t amount_nuked; // MB (2^20 bytes)
};

struct mask_node {
    char mask[100];   // ident@host; empty marks a deleted mask
    int is_hostname;  // 1 DNS mask, 0 IP mask
    mask_node *next;
};

// Text fields carry one extra byte so a full-width value stays terminated.
struct user_rec {
    char name[25];
    int16_t allotment_section;
    uint64_t weekly_allotment;
    int32_t idle_time;          // -1: site default
    uint64_t max_dlspeed;       // bytes per second, 0 no limit
    uint64_t max_ulspeed;
    int16_t timeframe_start;
    int16_t timeframe_end;
    char flags[51];
    char tagline[65];
    char startup_dir[65];
    int64_t time_added;
    int64_t expires;
    char added_by[25];
    int32_t max_logins;
    int32_t max_logins_per_host;
    section_block sections[MAX_SECTIONS];
    int32_t login_count;
    int64_t last_login;
    int32_t time_limit;          // minutes per session, 0 no limit
    int64_t seconds_online_today;
    char groups[MAX_GROUPS][16];
    int16_t gadmin[MAX_GROUPS];
    char private_groups[MAX_GROUPS][16];
    mask_node *masks;
    char comment[51];
    int32_t max_sim_downloads;   // -1 no limit
    int32_t max_sim_uploads;
};

extern user_rec uf; // the logged-in user
extern user_rec ug; // filled by every load_userfile

extern char newusername[25];
extern char defhomedir[255];

// Record life cycle. init_user prepares raw memory (no valid chain yet);
// clear_user_struct resets to the defaults and frees the chain; copy_user is
// the only way to copy a record (deleted masks are not carried over).
void init_user(user_rec *u);
void clear_user_struct(user_rec *u);
int copy_user(user_rec *dst, const user_rec *src);
// A record outside the globals with its own mask chain.
struct user_copy {
    user_rec rec;
    user_copy() { init_user(&rec); }
    explicit user_copy(const user_rec &from) {
        init_user(&rec);
        copy_user(&rec, &from);
    }
    ~user_copy() { clear_user_struct(&rec); }
    user_copy(const user_copy &) = delete;
    user_copy &operator=(const user_copy &) = delete;
};
// Appends a mask at the end of the chain (cut to 99 characters).
mask_node *add_mask(user_rec *u, const char *mask, int is_hostname);

// The ratio that applies in a section: its own, or section 0's for -1.
inline int effective_ratio(const user_rec &u, int section) {
    int ratio = u.sections[section].ratio;
    return ratio == -1 ? u.sections[0].ratio : ratio;
}

