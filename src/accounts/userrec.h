// In-memory form of one user account file (users/<name> under datapath).
#pragma once
#include <cstdint>
#include <cstddef>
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
// Appends a mask at the end of the chain (cut to 99 characters).
mask_node *add_mask(user_rec *u, const char *mask, int is_hostname);

// One tokenised line (keyword, then up to 30 values) applied to ug.
void userfile_parseval(char **words, int nwords);
// The whole account file text for a record, in the writer's order.
std::string format_userfile(const user_rec *u);
// A text value as one line of an account file (line breaks become blanks).
std::string line_safe(std::string_view s);
// Number of stat sections that account files carry.
int userfile_sections();

// The ratio that applies in a section: its own, or section 0's for -1.
inline int effective_ratio(const user_rec &u, int section) {
    int ratio = u.sections[section].ratio;
    return ratio == -1 ? u.sections[0].ratio : ratio;
}

// Text and period helpers.
char *trim(char *s);
int commafmt(char *buf, size_t size, uint64_t value);
time_t daystart();
time_t weekstart();
time_t monthstart();
int check_tagline();
int in_timeframe(int start, int end);
// The window test for a given hour (0..23).
int in_timeframe_hour(int start, int end, int hour);

// Locking, loading and writing account files (users/<name> under datapath).
// isuser: 1 when the name is a possible user name and its file exists.
int isuser(const char *name);
// 0 when the lock is held afterwards; 1 when not (no such user, or a live
// holder kept it through the wait).
int lock_userfile(const char *name);
// 0 when the lock is free, ours, or was broken (holder gone); 1 when a live
// holder kept it through the whole wait.
int wait_for_unlock(const char *name);
// Removes the lock when this process holds it; safe to call on error paths.
void unlock_userfile(const char *name);
// 0 with the file in ug (and in uf when it is the session user's own); 1 failed.
int load_userfile(const char *name);
// What the connect-time mask scan needs of an account, cheaply: the same
// checks and result as load_userfile, with only the FLAGS, IP and DNS lines
// read into ug (the rest of ug stays cleared), and the session record left
// alone.
int load_user_masks(const char *name);
// Lock, then load; 1 when the lock failed. A failed load keeps the lock.
int lockload_userfile(const char *name);
// Writes the record to users/<its name> and releases the lock: 0 written.
int update_user(user_rec *u);
