// What a transfer shows in its session's slot of the online table: the byte
// counters, the start times and, during binary transfers, the file as the
// current directory.
#include "transfer/xferslot.h"

#include "db/online_shm.h"
#include "process/globals.h"
#include "process/util.h"
#include "session/online.h"

#include <sys/time.h>

namespace {
// Set only through slot_hold_transfer; read only by slot_zero_bytes.
bool s_held;
} // namespace

void slot_hold_transfer(bool held) { s_held = held; }

void slot_zero_bytes() {
    // Without a slot, every function here leaves the table alone.
    if (online_rec *s = my_slot()) {
        s->bytes_xfer = s_held ? 1 : 0;
        s->bytes_txfer = 0;
    }
}

void slot_add_bytes(uint64_t delta, uint64_t total) {
    if (online_rec *s = my_slot()) {
        // bytes_txfer grows from the window's start, while bytes_xfer is overwritten with the
        // running total.
        s->bytes_txfer += delta;
        s->bytes_xfer = total;
    }
}

void slot_set_tstart(const struct timeval& tv) {
    if (online_rec *s = my_slot()) {
        s->tstart_sec = static_cast<uint32_t>(tv.tv_sec);
        s->tstart_usec = static_cast<int32_t>(tv.tv_usec);
    }
}

void slot_set_txfer(const struct timeval& tv) {
    if (online_rec *s = my_slot()) {
        s->txfer_sec = static_cast<uint32_t>(tv.tv_sec);
        s->txfer_usec = static_cast<uint32_t>(tv.tv_usec);
    }
}

void slot_restart_window() {
    online_rec *s = my_slot();
    if (!s) return;
    timeval now;
    gettimeofday(&now, nullptr);
    slot_set_txfer(now);
    s->bytes_txfer = 0;
}

void slot_show_path(const char *path, char *saved, size_t saved_size) {
    online_rec *s = my_slot();
    if (!s) {
        // saved is emptied, so a caller never restores unset text.
        if (saved_size) saved[0] = 0;
        return;
    }
    kv_strncpy(saved, std::string(field(s->currentdir)).c_str(), saved_size);
    set_field(s->currentdir, path);
}

void slot_restore_dir(const char *saved) {
    if (online_rec *s = my_slot()) set_field(s->currentdir, saved);
}

const char *slot_currentdir() {
    // Static storage: the pointer stays valid only until the next call. An empty slot directory
    // falls back to the session's own.
    static std::string dir;
    online_rec *s = my_slot();
    dir = s && s->currentdir[0] ? std::string(field(s->currentdir)) : std::string(currentdir);
    return dir.c_str();
}
