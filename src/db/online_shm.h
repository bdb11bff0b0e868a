// The online-session table: one fixed-size slot per daemon process of the
// site in System V shared memory, and the one semaphore that is the
// site-wide lock. Other programs of the site read the segment, so the slot
// layout is fixed to the byte. Slot fields are read and written without the
// lock, field by field; readers tolerate a half-written slot.
//
// Set-up and release of the table, its semaphore and the directory-log
// cache segment.
//
// Every daemon of a site races every other at connection time, so the
// set-up is written to survive the races the old design lost:
// - the semaphore is looked up, else created exclusively; losing the
//   creation race means looking it up again;
// - the last process to leave removes the table and the semaphore while it
//   holds the lock, so a starting process either attaches before that (and
//   the leaver sees two attachments and removes nothing) or finds its
//   semaphore gone (EIDRM/EINVAL) and does the whole set-up again; a leaver
//   that can't get the lock (another program holds it) removes nothing;
// - a slot is claimed under the lock, and only a slot whose holder is gone
//   for certain (kill gives ESRCH) is taken over.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct __attribute__((packed)) online_rec {
    char tagline[64];
    char username[24];    // "-NEW-" until login
    char status[256];     // the last command line
    uint16_t ssl_flag;    // 0 none, 1 control, 2 control and data
    char host[256];       // ident@host
    char currentdir[256]; // during a transfer: the file
    char pad[2];
    int32_t groupid;
    uint32_t login_time;  // site time
    uint32_t tstart_sec;  // start of the current command (wall clock)
    int32_t tstart_usec;
    uint32_t txfer_sec;   // start of the speed limiter's window
    uint32_t txfer_usec;
    uint64_t bytes_xfer;  // bytes of the running transfer
    uint64_t bytes_txfer; // bytes since the window started
    uint32_t procid;      // 0: free slot
};

static_assert(sizeof(online_rec) == 904);
static_assert(offsetof(online_rec, tagline) == 0);
static_assert(offsetof(online_rec, username) == 64);
static_assert(offsetof(online_rec, status) == 88);
static_assert(offsetof(online_rec, ssl_flag) == 344);
static_assert(offsetof(online_rec, host) == 346);
static_assert(offsetof(online_rec, currentdir) == 602);
static_assert(offsetof(online_rec, pad) == 858);
static_assert(offsetof(online_rec, groupid) == 860);
static_assert(offsetof(online_rec, login_time) == 864);
static_assert(offsetof(online_rec, tstart_sec) == 868);
static_assert(offsetof(online_rec, tstart_usec) == 872);
static_assert(offsetof(online_rec, txfer_sec) == 876);
static_assert(offsetof(online_rec, txfer_usec) == 880);
static_assert(offsetof(online_rec, bytes_xfer) == 884);
static_assert(offsetof(online_rec, bytes_txfer) == 892);
static_assert(offsetof(online_rec, procid) == 900);

// Size of the directory-log cache segment (the last four bytes hold the
// dirlog size the cache reflects).
#define DIRLOG_CACHE_SIZE 0x201004
#define DIRLOG_CACHE_SIZE_WORD 0x201000
// Past the size word, in segments this daemon creates (other programs attach
// the first DIRLOG_CACHE_SIZE bytes and never see it): what the size alone
// cannot tell. A tool may rewrite the dirlog without changing its size, and
// a session that searched the file without the site lock must learn whether
// record names changed meanwhile.
struct dirlog_cache_trailer {
    uint64_t dev;          // the dirlog the cache reflects
    uint64_t ino;
    int64_t ctime_sec;     // its change time as the daemon last left it
    int64_t ctime_nsec;
    uint32_t generation;   // bumped whenever names may have changed in place
    uint32_t pad;
};
#define DIRLOG_CACHE_TRAILER 0x201008
#define DIRLOG_CACHE_SEGMENT (DIRLOG_CACHE_TRAILER + sizeof(dirlog_cache_trailer))
#define DEFAULT_IPC_KEY 0xDEAD

// Past the slots, in tables this daemon creates: whose table it is and its
// shape, so that a session of another site configured on the same ipc_key
// (or of this site with another max_users or dirlog key) refuses instead of
// sharing it. It is shorter than a slot, so a program that counts the slots
// by the segment's size (size / 904) counts the same slots.
struct online_table_trailer {
    char magic[16];      // kOnlineTableMagic
    uint32_t slots;      // max_users
    uint32_t dirlog_key; // ipc_key_dirlog
    char site[480];      // the site's data directory seen from outside its root
};
static_assert(sizeof(online_table_trailer) == 504 && sizeof(online_table_trailer) < sizeof(online_rec));
inline constexpr char kOnlineTableMagic[16] = "korvex table 1";


extern online_rec *online; // the attached table (NULL before init_shm)
extern int PID;            // this session's slot, -1 before one is claimed
extern int max_users;      // slots in the table
extern int non_exempt;     // sessions allowed to users without the exempt flag
extern void *shm_dirlog_cache;          // the attached directory-log cache
extern uint32_t *last_dirlog_filesize;  // its size word
extern dirlog_cache_trailer *dirlog_cache_extra; // its trailer; null in an older daemon's segment
// The slot's host text, "ident@host": the ident is cut so that "@host"
// always fits the field.
std::string slot_host_text(std::string_view ident, std::string_view host);
// Set-up at session start: semaphore, table and cache segments, own slot.
// Ends the session itself on failure.
void init_shm();
// At logout: zero the own slot; the last process removes table and semaphore.
void clear_pid();
// Takes the site lock: 0, or 1 when it stayed busy (its holder kept it past
// the idle time-out; logged) and nothing is held. A lock whose holder is gone
// without giving it back (a program that took it without undo and died) is
// taken back after the first wait, and logged. Other semaphore failures end
// the session.
int korvex_lock();
void korvex_unlock();
int is_korvex_locked();
// Whether the site lock can be had now (taken and given back at once, with
// korvex_lock's wait): a command that changes a file and then a record under
// the lock asks first, and refuses rather than do only the first half.
bool site_lock_ready();
// Whether slot i belongs to a live session: this one's, or one whose process
// exists. A slot left by a process that died without logging out (SIGKILL)
// is freed on the way, so it counts nowhere: not against max_users, a user's
// or a group's session limits, and not in WHO.
bool slot_in_use(int i);
// The command line in the own slot (a static copy), or null without a slot.
const char *online_current_command();
// The own slot, or NULL before one is claimed.
online_rec *my_slot();
// The site lock for a scope (a test and its act), where there is a table
// to guard; a caller that holds it already keeps it. A lock that stayed busy
// (korvex_lock's wait ended) leaves the test and the act undone: busy().
class korvex_lock_guard {
public:
    korvex_lock_guard() : wanted_(online && !is_korvex_locked()), taken_(wanted_ && korvex_lock() == 0) {}
    ~korvex_lock_guard() {
        if (taken_ && is_korvex_locked()) korvex_unlock();
    }
    korvex_lock_guard(const korvex_lock_guard&) = delete;
    korvex_lock_guard& operator=(const korvex_lock_guard&) = delete;
    bool busy() const { return wanted_ && !taken_; }

private:
    bool wanted_, taken_;
};
// A slot's procid may be given to kill(): not 0 or 1, and not a value kill()
// would take for a process group.
bool pid_is_signalable(uint32_t procid);
