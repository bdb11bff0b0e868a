// What a nuke costs the owners of the nuked files, and what an unnuke gives
// back: credits priced by ratio and multiplier, the nuke totals, and the
// upload statistics of the periods the files fell in. All arithmetic
// saturates: a hostile multiplier or a huge tree must not wrap a counter.
#pragma once
#include "accounts/owner.h"
#include "site/nuke.h"

#include <string>
#include <vector>

// Takes the account locks of every nukee that a nuke charges (or an unnuke
// gives back to) into `held`, in name order. False, holding none and with
// `busy` naming the owner, when one of them cannot be had: the nuke is then
// refused before anything moves.
bool lock_nukees(const nuke_context& ctx, std::vector<owner_account>& held, std::string* busy);
// lock_nukees(), then the tree at `where` measured again into ctx under
// those locks: what the owners' files were paid is read only while no other
// change of it can come. An owner met only by the second measure has every
// lock taken again with him among them.
bool measure_locked(nuke_context& ctx, const std::string& where, std::vector<owner_account>& held, std::string* busy);
// Applies (nuke_flag +1) or gives back (-1) the penalties of every nukee,
// each through its lock in `held` (lock_nukees()); every lock is given back.
void update_nukees(nuke_context& ctx, int multiplier, std::vector<owner_account>& held);
// The account changes of one nukee, without file access (tests use it).
void charge_nukee(user_rec& u, const nukee& n, int flag, int multiplier, int credit_section, int stat_section,
                  bool stats, time_t now);
// The credits in KiB that a nuke takes (and an unnuke gives back).
int64_t nuke_penalty_kib(const nukee& n, int multiplier);
