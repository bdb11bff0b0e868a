// The slot counters a group administrator spends through SITE CHANGE: leech
// slots for ratio 0 and allotment slots for weekly allotments, counted in the
// account file of the first administered group the target is in.
#pragma once
#include "admin/ufchange.h"

#include <cstdint>

// Any other field: a group administrator who is no siteop changes only users
// of the groups it administers, and never a siteop or user editor (an
// expiry date or a login limit locks the account out as surely as a
// deletion). 0 when the change may go on; 1 when refused (answered, user
// file released).
int gadmin_target(const uf_change &c);
// The leech and allotment slots a group administrator spends, for ratio and
// wkly_allotment set by one (the target in ug): 0 when the change may go on
// (the group file written or released again); 1 when it was refused, every
// lock released.
int gadmin_ratio(uf_change &c, int ratio);
int gadmin_allotment(uf_change &c, int section, uint64_t amount);
