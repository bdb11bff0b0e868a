// What a transfer shows in its session's slot of the online table: the byte
// counters, the start times and, during binary transfers, the file as the
// current directory.
#pragma once
#include <cstddef>
#include <cstdint>

// bytes_xfer = bytes_txfer = 0; while a transfer command holds its place
// (slot_hold_transfer), bytes_xfer stays 1: the slot still counts against
// the limits of simultaneous transfers.
void slot_zero_bytes();
void slot_hold_transfer(bool held);
void slot_add_bytes(uint64_t delta, uint64_t total); // bytes_txfer += delta, bytes_xfer = total
void slot_set_tstart(const struct timeval& tv);
void slot_set_txfer(const struct timeval& tv);
// The limiter's window starts now: txfer = now, bytes_txfer = 0.
void slot_restart_window();
// Shows `path` as the slot's current directory for the transfer; the saved
// text comes back with slot_restore_dir.
void slot_show_path(const char *path, char *saved, size_t saved_size);
void slot_restore_dir(const char *saved);
// The slot's current directory (the session's own when there is no slot).
const char *slot_currentdir();
