// The listing families: a family letter and a second letter pick a slot of
// the cookie context that the listing filled for the current row.
#pragma once
#include "texts/cookie_value.h"

#include <ctime>

// The row of the who listing being rendered, read by the W family of
// cookies: login time, idle base (site time) and rate-window start.
extern time_t online_login, online_idle, online_xfer;

// The slot families (W, N, K, L, o, G, Z, g); unknown when `family` is none.
cookie_value cookie_slot_lookup(cookie_context &slots, char family, const char *&p);
