// Pieces every transfer loop shares, downloads and uploads alike.
#pragma once
#include "session/online.h"

#include <cstddef>

// Results of the transfer loops.
// Why a transfer loop stopped: it is done (XFER_OK), it failed (after its
// reply), an ABOR was answered, or an end was asked for (the command settles
// the transfer as one cut short, without a reply of its own).
enum { XFER_OK = 0, XFER_FAILED = -1, XFER_ABORTED = -2, XFER_ENDED = -3 };
// Stopped early: an ABOR or an end; the loop unwinds without a reply.
inline bool xfer_stopped(int rc) { return rc == XFER_ABORTED || rc == XFER_ENDED; }
// What check_for_cmd() answered, as a loop's result.
inline int xfer_stop_of(int cmd) { return cmd == 1 ? XFER_ABORTED : cmd == 2 ? XFER_ENDED : XFER_OK; }

// Seconds without progress after which a transfer is given up.
constexpr unsigned kXferAlarm = 120;

