// What the text renderer and the cookies use from other parts of the daemon.
#pragma once
#include "core/retrieve.h"  // dl_this_call, dlbytes_this_call
#include "core/store.h"     // ul_this_call, ulbytes_this_call
#include "core/xferlog.h"   // free_space
#include "site/display.h"   // hms_format
#include "site/msgs.h"      // msg_waiting
