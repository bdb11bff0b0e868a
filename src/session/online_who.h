// SITE WHO, SITE SWHO, the %WHO directive and the session count that hides
// the same sessions the listing hides.
#pragma once
#include "session/online.h"

#include <ctime>

int users_online(int hidden_filter);
who_action who_action_text(const online_rec& r, int mode, time_t now, double speed);
// mode 1 SITE WHO, 0 SITE SWHO, 2 the %WHO directive.
int who(int code, int mode);
