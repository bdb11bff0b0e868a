// A deleted file gives back what its upload earned: one file, its kilobytes
// and an average share of the transfer time from the uploader's counters of
// the periods the upload fell in, and the credits at the ratio it was paid.
#include "transfer/delecredits.h"

#include "accounts/passwd.h"
#include "accounts/ratio.h"
#include "accounts/rights.h"
#include "accounts/userlock.h"
#include "accounts/userrec.h"
#include "accounts/usertext.h"
#include "process/config.h"
#include "process/globals.h"
#include "process/log.h"
#include "process/strnames.h"
#include "process/wildcard.h"
#include "session/access.h"
#include "transfer/upload_accounting.h"
#include "wire/reply.h"

#include <cstdlib>
#include <map>
#include <string>
#include <sys/stat.h>

namespace {

void take_back(transfer_counter& c, uint64_t kb) {
    if (c.files == 0) return;
    uint64_t average = c.seconds / c.files;
    c.files -= 1;
    c.kbytes = c.kbytes > kb ? c.kbytes - kb : 0;
    c.seconds = c.seconds > average ? c.seconds - average : 0;
}

// Moves one upload's share of the counters of the periods it fell in from
// stat section `from` to `to` (-1: none, as for a deletion or a nostats path).
void move_stats(user_rec& u, int from, int to, const struct stat& st) {
    uint64_t kb = static_cast<uint64_t>(st.st_size) / 1024;
    time_t when = st.st_mtime + zonecorr; // compared with site-time period starts
    for (int c : {ALLUP, WKUP, MONTHUP, DAYUP}) {
        if (c == WKUP && when < weekstart()) continue;
        if (c == MONTHUP && when < monthstart()) continue;
        if (c == DAYUP && when < daystart()) continue;
        uint64_t seconds = 0;
        if (from >= 0) {
            transfer_counter& old = u.sections[from].xfer[c];
            if (old.files == 0) continue; // nothing of it was counted there
            seconds = old.seconds / old.files;
            take_back(old, kb);
        }
        if (to < 0) continue;
        transfer_counter& now = u.sections[to].xfer[c];
        now.files += 1;
        now.kbytes += kb;
        now.seconds += seconds;
    }
}

void take_back_stats(user_rec& u, int s, const struct stat& st) { move_stats(u, s, -1, st); }

// Where a file lies decides what it is worth to its owner.
struct upload_price {
    int s, cs;     // stat and credit section
    bool nostats;  // the statistics leave it alone
    int64_t kb;    // credits it is worth (0: free or a leech)
};

upload_price price_at(const user_rec& u, const std::string& path, const struct stat& st) {
    upload_price p{get_section(path.c_str()), get_credit_section(path.c_str()),
                   rights_check("nostats", path.c_str(), 1) != 0, 0};
    int decider;
    int ratio = paid_ratio(u, p.s, path.c_str(), &decider);
    if (ratio != 0 && u.sections[decider].ratio != 0)
        p.kb = static_cast<int64_t>(ratio) * static_cast<int64_t>(st.st_size) / 1024;
    return p;
}

// One moved upload priced again in the loaded record u.
void reprice(user_rec& u, const moved_upload& m) {
    upload_price was = price_at(u, m.from, m.st), now = price_at(u, m.to, m.st);
    if (was.s != now.s || was.nostats != now.nostats)
        move_stats(u, was.nostats ? -1 : was.s, now.nostats ? -1 : now.s, m.st);
    u.sections[was.cs].credits = add_credits(u.sections[was.cs].credits, -was.kb);
    u.sections[now.cs].credits = add_credits(u.sections[now.cs].credits, now.kb);
}

} // namespace

bool priced_alike(const std::string& a, const std::string& b) {
    const char *pa = a.c_str(), *pb = b.c_str();
    return get_section(pa) == get_section(pb) && get_credit_section(pa) == get_credit_section(pb) &&
           (rights_check("nostats", pa, 1) != 0) == (rights_check("nostats", pb, 1) != 0) &&
           creditcheck_for(pa) == creditcheck_for(pb);
}

void reprice_moved_uploads(const std::vector<moved_upload>& moved) {
    // One load and one write per owner, however many of his files moved.
    std::map<uid_t, std::vector<const moved_upload *>> by_owner;
    for (const moved_upload& m : moved) by_owner[m.st.st_uid].push_back(&m);
    for (const auto& entry : by_owner) {
        std::string owner = getuser(entry.first);
        const std::vector<const moved_upload *>& files = entry.second;
        auto not_repriced = [&](const char *why) {
            for (const moved_upload *m : files)
                error_log("Err: userfile of %s %s, move of %s to %s not repriced: %lluK", owner.c_str(),
                       why, m->from.c_str(), m->to.c_str(), static_cast<unsigned long long>(m->st.st_size / 1024));
        };
        if (lockload_userfile_patiently(owner.c_str()) != 0) {
            unlock_userfile(owner.c_str());
            if (isuser(owner.c_str())) not_repriced("could not be locked and loaded");
            continue;
        }
        if (has_type(ug.flags, FLAG_ANONYMOUS)) {
            unlock_userfile(owner.c_str());
            continue;
        }
        for (const moved_upload *m : files) reprice(ug, *m);
        if (update_user(&ug) != 0) {
            unlock_userfile(owner.c_str());
            not_repriced("could not be written");
        }
    }
}

int take_back_upload(const std::string& path, const struct stat& st, bool answer) {
    std::string owner = getuser(st.st_uid);
    int s = get_section(path.c_str()), cs = get_credit_section(path.c_str());
    bool nostats = rights_check("nostats", path.c_str(), 1);
    // Never lost in silence: what was to be taken back, for the site to
    // book by hand.
    auto not_taken_back = [&](const char *why, const std::string& credits) {
        error_log("Err: userfile of %s %s, deletion of %s not taken back: 1 file, %lluK in stat section %d%s; %s "
               "credits in credit section %d",
               owner.c_str(), why, path.c_str(), static_cast<unsigned long long>(st.st_size / 1024), s,
               nostats ? " (nostats)" : "", credits.c_str(), cs);
    };
    if (lockload_userfile_patiently(owner.c_str()) != 0) {
        unlock_userfile(owner.c_str());
        // An owner without an account file (a file put there by the site)
        // owes nothing.
        if (isuser(owner.c_str())) not_taken_back("could not be locked and loaded", "the owner's ratio of its size in");
        return 0;
    }
    if (has_type(ug.flags, FLAG_ANONYMOUS)) {
        unlock_userfile(owner.c_str());
        return 0;
    }
    if (!nostats) take_back_stats(ug, s, st);

    int decider;
    int ratio = paid_ratio(ug, s, path.c_str(), &decider);
    bool paid = ratio != 0 && ug.sections[decider].ratio != 0;
    int64_t bytes = static_cast<int64_t>(ratio) * static_cast<int64_t>(st.st_size);
    if (paid) ug.sections[cs].credits -= bytes / 1024;
    // The credits are reported only once they are written.
    if (update_user(&ug) != 0) {
        unlock_userfile(owner.c_str());
        not_taken_back("could not be written", std::to_string(paid ? bytes / 1024 : 0) + "K");
        if (!answer) return 0;
        stringreply(550, str::userfile_write_failed, 0, owner.c_str());
        return 1;
    }
    if (!paid || !answer) return 0;
    char amount[40];
    commafmt(amount, sizeof amount, static_cast<uint64_t>(bytes < 0 ? -bytes : bytes));
    std::string shown = (bytes < 0 ? "-" : "") + std::string(amount);
    stringreply(250, str::credits_taken_back, 0, shown.c_str(), owner.c_str());
    return 1;
}
