// What the listing commands use from other parts of the daemon.
#pragma once
#include "accounts/groups.h"    // check_gpath
#include "core/dataconn.h"      // dataconn, dataconn_close
#include "core/filecmds_deps.h" // strip_homedir
