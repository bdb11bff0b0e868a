// Pieces every transfer loop shares, downloads and uploads alike.
#pragma once
#include "session/online.h"

#include <cstddef>

// Results of the transfer loops.
enum { XFER_OK = 0, XFER_FAILED = -1, XFER_ABORTED = -2 };

// Seconds without progress after which a transfer is given up.
constexpr unsigned kXferAlarm = 120;

