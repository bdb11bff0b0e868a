// What the file commands use from other parts of the daemon: group paths,
// the directory log and dupe log, messages, the directory totals, the
// numbered jump, free space and the cross-device move.
#pragma once
#include "accounts/groups.h" // check_gpath
#include "transfer/filecopy.h"   // kvrename
#include "texts/message.h"    // show_file
#include "transfer/xferlog.h"    // free_space, get_free_space
#include "site/dirlog.h"     // logdir, dirlog_edit, dirlog_update
#include "texts/display.h"    // strip_homedir, cwdx
#include "site/dupe.h"       // dupelog
#include "site/msgs.h"       // msg_waiting
#include "site/totals.h"     // show_bytes
