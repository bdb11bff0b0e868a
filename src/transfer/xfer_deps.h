// Entry points the transfer code uses from other parts of the daemon (online
// table, TLS layer, user files, rights, paths, text renderer, out-of-band
// commands).
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/stat.h>
#include <sys/time.h>

#include "accounts/userrec.h"
#include "texts/cookie.h"
#include "session/ident.h"
#include "texts/message_deps.h"
#include "session/online.h"
#include "files/realpath.h"
#include "session/rights.h"
#include "process/signals.h"
#include "control/tls.h"

// --- paths and messages --------------------------------------------------
int check_gpath(const char *path);

// --- online table: this session's slot (xferslot.cpp) ----------------------
void slot_zero_bytes();                              // bytes_xfer = bytes_txfer = 0
void slot_add_bytes(uint64_t delta, uint64_t total); // bytes_txfer += delta, bytes_xfer = total
void slot_set_tstart(const struct timeval& tv);
void slot_set_txfer(const struct timeval& tv);
// Shows `path` as the slot's current directory for the transfer; the saved
// text comes back with slot_restore_dir.
void slot_show_path(const char *path, char *saved, size_t saved_size);
void slot_restore_dir(const char *saved);
// The slot's current directory (the session's own when there is no slot).
const char *slot_currentdir();

// --- configuration -------------------------------------------------------
#include "process/config.h"
#include "process/startup.h"
#include "process/wildcard.h"
// Argument i of a configuration line, or null.
inline const char *acl_arg(const acl_entry *e, int i) {
    return e && i >= 0 && i < ACL_MAX_ARGS ? e->arg[i] : nullptr;
}
