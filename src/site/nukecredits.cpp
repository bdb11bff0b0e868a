// What a nuke costs the owners of the nuked files, and what an unnuke gives
// back: credits priced by ratio and multiplier, the nuke totals, and the
// upload statistics of the periods the files fell in. All arithmetic
// saturates: a hostile multiplier or a huge tree must not wrap a counter.
#include "site/nukecredits.h"

#include "accounts/owner.h"
#include "accounts/price.h"
#include "accounts/userrec.h"
#include "process/log.h"
#include "site/nuke.h"
#include "site/nuketree.h"

#include <algorithm>
#include <climits>
#include <set>

namespace {

// One upload counter: a nuke takes the files away with their kilobytes and
// their share of the transfer time (the counter's average per file); an
// unnuke puts the same back.
void change_counter(transfer_counter& c, uint32_t files, uint64_t kib, int flag) {
    uint64_t average = c.files ? c.seconds / c.files : 0;
    uint64_t seconds = mul_u64(average, files);
    if (flag > 0) {
        c.files = sub_u32(c.files, files);
        c.kbytes = sub_u64(c.kbytes, kib);
        c.seconds = sub_u64(c.seconds, seconds);
    } else {
        c.files = add_u32(c.files, files);
        c.kbytes = add_u64(c.kbytes, kib);
        c.seconds = add_u64(c.seconds, seconds);
    }
}

} // namespace

int64_t nuke_penalty_kib(const nukee& n, int multiplier) {
    // A ratio below 0 is no price; it must not turn a nuke into a gift.
    if (multiplier <= 0 || n.ratio <= 0) return 0;
    uint64_t factor = static_cast<uint64_t>(n.ratio) + static_cast<uint64_t>(multiplier) - 1;
    uint64_t kib = mul_u64(factor, n.bytes / 1024);
    return kib > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(kib);
}

void charge_nukee(user_rec& u, const nukee& n, int flag, int multiplier, int cs, int ss, bool stats, time_t now) {
    section_block& c = u.sections[cs];
    int64_t penalty = nuke_penalty_kib(n, multiplier);
    c.credits = add_credits(c.credits, flag > 0 ? -penalty : penalty);
    uint64_t mib = n.size / 1048576;
    if (flag > 0) {
        c.last_nuke = now;
        c.times_nuked = add_u32(c.times_nuked, 1);
        c.amount_nuked = add_u64(c.amount_nuked, mib);
    } else {
        c.times_nuked = sub_u32(c.times_nuked, 1);
        c.amount_nuked = sub_u64(c.amount_nuked, mib);
    }
    if (!stats) return;
    section_block& s = u.sections[ss];
    // A nuke takes from a counter only what it can hold; an emptied counter
    // has nothing of these files left to lose.
    auto applies = [&](const transfer_counter& t, uint32_t files) {
        if (files == 0) return false;
        return flag < 0 || (t.files != 0 && t.kbytes != 0);
    };
    if (flag < 0 || s.xfer[ALLUP].files != 0) change_counter(s.xfer[ALLUP], n.files, n.bytes / 1024, flag);
    if (applies(s.xfer[WKUP], n.week_files)) change_counter(s.xfer[WKUP], n.week_files, n.week_bytes / 1024, flag);
    if (applies(s.xfer[DAYUP], n.day_files)) change_counter(s.xfer[DAYUP], n.day_files, n.day_bytes / 1024, flag);
    if (applies(s.xfer[MONTHUP], n.month_files))
        change_counter(s.xfer[MONTHUP], n.month_files, n.month_bytes / 1024, flag);
}

namespace {

// An owner the penalties reach: one with a name and bytes to pay for.
bool chargeable(const nukee& n) { return n.name != "UNKNOWN" && n.size != 0; }

} // namespace

bool lock_nukees(const nuke_context& ctx, std::vector<owner_account>& held, std::string* busy) {
    std::set<std::string> names;
    for (const nukee& n : ctx.nukees)
        if (chargeable(n)) names.insert(n.name);
    held = lock_owners(names, busy);
    return held.size() == names.size();
}

bool measure_locked(nuke_context& ctx, const std::string& where, std::vector<owner_account>& held, std::string* busy) {
    for (int round = 0;; ++round) {
        if (!lock_nukees(ctx, held, busy)) return false;
        std::set<std::string> names;
        for (const owner_account& a : held) names.insert(a.name());
        // What each file was paid is read again now that none of its
        // owners' DELEs, moves or settlements can come between: a mark read
        // before the locks may be of a file that has gone since, or was
        // paid meanwhile.
        ctx.nukees.clear();
        ctx.files = 0;
        get_total_dir_size(ctx, where);
        auto late = std::find_if(ctx.nukees.begin(), ctx.nukees.end(),
                                 [&](const nukee& n) { return chargeable(n) && !names.count(n.name); });
        if (late == ctx.nukees.end()) return true;
        // An owner whose file came in while the locks were waited for:
        // every lock is taken again, in name order, with him among them.
        held.clear();
        if (round == 2) {
            if (busy) *busy = late->name;
            error_log("NUKE of %s refused: files of new owners kept arriving while the owners' locks were taken",
                      ctx.path.c_str());
            return false;
        }
    }
}

void update_nukees(nuke_context& ctx, int multiplier, std::vector<owner_account>& held) {
    time_t now = time(nullptr);
    for (nukee& n : ctx.nukees) {
        if (!chargeable(n)) continue;
        auto account = std::find_if(held.begin(), held.end(), [&](const owner_account& a) { return a.name() == n.name; });
        owner_result r = account == held.end() ? owner_result::not_locked : account->update([&](user_rec& u) {
            // Priced by the owner's own rights, as the files were paid.
            file_price p = price_for_owner(u, ctx.path.c_str(), 0);
            n.ratio = p.ratio;
            charge_nukee(u, n, nuke_flag, multiplier, p.credit_section, p.section, p.stats, now);
            return true;
        });
        if (r == owner_result::not_locked || r == owner_result::not_written) {
            // Never lost in silence: what the site has to book by hand.
            error_log("Err: userfile of %s %s, %s of %s not booked: %u file(s), %lluK paid of %lluK",
                      n.name.c_str(), r == owner_result::not_locked ? "could not be loaded" : "could not be written",
                      nuke_flag > 0 ? "nuke" : "unnuke", ctx.path.c_str(), n.files,
                      static_cast<unsigned long long>(n.bytes / 1024), static_cast<unsigned long long>(n.size / 1024));
            continue;
        }
        if (r != owner_result::written) continue;
        n.charged = true;
        ctx.charged_bytes = add_u64(ctx.charged_bytes, n.size);
        ++ctx.charged;
    }
    held.clear();
}
