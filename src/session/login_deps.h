// What the login, the session end and STAT use from other subsystems.
#pragma once
#include <cstdint>
#include <netinet/in.h>

#include "accounts/masks.h"
#include "accounts/passwd.h"
#include "accounts/password.h"
#include "accounts/userrec.h"
#include "process/config.h"
#include "session/online.h"
#include "process/popen.h"
#include "files/realpath.h"
#include "session/rights.h"
#include "control/tls.h"

// ---- group membership (accounts) ------------------------------------------
void load_groups();
int maxingroup(int gid, const char *group);

// ---- text renderer -------------------------------------------------------
int show_text(int code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int show_message(int code, const char *path);
void init_cookie();

// ---- transfers: running transfer settled at logout, free space -----------
#include "transfer/xferlog.h"
void testfile(int keep_on_error);
void substract_creds();
void get_free_space(const char *path);

// ---- data connections ------------------------------------------------------
#include "transfer/dataconn.h"

// ---- site services: last-online log --------------------------------------
void add_lastonline();
