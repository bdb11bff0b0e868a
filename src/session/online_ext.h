// What the online table uses from other parts of the daemon.
#pragma once
#include "accounts/grp.h"      // getgroup
#include "accounts/userrec.h"  // isuser, load_userfile, weekstart
#include "texts/cookie.h"
#include "texts/message.h"
#include "session/rights.h"       // has_access, rights_check, has_type
#include "site/dirlog.h"       // init_dirlog_cache
#include "texts/display.h"      // hms_format
