// What the listing commands use from other parts of the daemon.
#pragma once
#include "accounts/groups.h"    // check_gpath
#include "transfer/dataconn.h"      // dataconn, dataconn_close
#include "files/filecmds_deps.h" // strip_homedir
