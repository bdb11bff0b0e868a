// The slot counters a group administrator spends through SITE CHANGE: leech
// slots for ratio 0 and allotment slots for weekly allotments, counted in the
// account file of the first administered group the target is in.
#include "admin/ufchange_gadmin.h"

#include "accounts/groupfile.h"
#include "accounts/grouplock.h"
#include "accounts/grouprec.h"
#include "accounts/membership.h"
#include "accounts/rights.h"
#include "accounts/userlock.h"
#include "admin/ufchange.h"
#include "process/strnames.h"
#include "process/util.h"

#include <string>

namespace {

constexpr int16_t refused_to_gadmins = -2;
constexpr int16_t unlimited = -1;

bool protected_target(const uf_change &c) {
    if (!has_type(ug.flags, FLAG_SITEOP) && !has_flag(ug.flags, flag_letter(FLAG_USEREDIT))) return false;
    uf_refuse(c, str::change_siteops_by_siteop);
    return true;
}

// The group file of the target's administered group, locked and in gf;
// empty after a refusal (sent, user file released).
std::string take_group(const uf_change &c) {
    if (protected_target(c)) return {};
    int r = is_gadmin_of(&uf, &ug, 1);
    if (r == 1) return std::string(field(gf.name));
    if (r == 2) uf_refuse(c, str::groupfile_lock_failed);
    else uf_refuse(c, str::not_your_user, c.user.c_str());
    return {};
}

int release(const uf_change &c, const std::string &group, int number) {
    unlock_groupfile(group.c_str());
    return uf_refuse(c, number);
}

// Writes the group file when a counter changed, keeping its lock until the
// user file is written; else lets it go. 1 when the write failed (answered,
// every lock released).
int settle(uf_change &c, const group_rec &before, bool counted) {
    if (!counted) {
        unlock_groupfile(before.name);
        return 0;
    }
    if (c.slots.write(before, gf)) return uf_unwritten(c, before.name);
    return 0;
}

} // namespace

int gadmin_target(const uf_change &c) {
    if (!has_type(uf.flags, FLAG_GADMIN) || has_type(uf.flags, FLAG_SITEOP)) return 0;
    if (protected_target(c)) return 1;
    if (is_gadmin_of(&uf, &ug, 0) == 0) return uf_refuse(c, str::not_your_user, c.user.c_str());
    return 0;
}

int gadmin_ratio(uf_change &c, int ratio) {
    std::string group = take_group(c);
    if (group.empty()) return 1;
    const group_rec before = gf;
    if (gf.leech_slots == refused_to_gadmins) return release(c, group, str::gadmin_no_leech);
    if (ratio != 0 && ratio != 3) return release(c, group, str::gadmin_ratio_limited);
    int current = ug.sections[0].ratio;
    bool counted = false;
    if (ratio == 0) {
        if (current != 3) return release(c, group, str::leech_needs_ratio3);
        if (gf.leech_slots > 0) {
            --gf.leech_slots;
            counted = true;
        } else if (gf.leech_slots != unlimited) {
            return release(c, group, str::change_no_leech_slots);
        }
    } else if (current == 0) {
        slot_up(gf.leech_slots); // the leech account goes back
        counted = gf.leech_slots != before.leech_slots;
    }
    return settle(c, before, counted);
}

int gadmin_allotment(uf_change &c, int section, uint64_t amount) {
    std::string group = take_group(c);
    if (group.empty()) return 1;
    const group_rec before = gf;
    if (gf.allotment_slots == refused_to_gadmins) return release(c, group, str::gadmin_no_allotment);
    if (section != 0) return release(c, group, str::gadmin_allotment_section0);
    bool had = ug.weekly_allotment != 0;
    bool counted = false;
    if (amount == 0) {
        if (had) slot_up(gf.allotment_slots);
        counted = gf.allotment_slots != before.allotment_slots;
    } else {
        if (gf.allotment_slots == 0) return release(c, group, str::change_no_allotment_slots);
        if (gf.max_allotment_size && amount > gf.max_allotment_size) return release(c, group, str::allotment_above_max);
        if (!had && gf.allotment_slots > 0) {
            --gf.allotment_slots;
            counted = true;
        }
    }
    return settle(c, before, counted);
}
