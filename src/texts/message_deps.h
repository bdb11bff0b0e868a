// What the text renderer and the cookies use from other parts of the daemon.
#pragma once
#include "transfer/retrieve.h"  // dl_this_call, dlbytes_this_call
#include "transfer/store.h"     // ul_this_call, ulbytes_this_call
#include "transfer/xferlog.h"   // free_space
#include "texts/display.h"   // hms_format
#include "site/msgs.h"      // msg_waiting
