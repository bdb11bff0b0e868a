// A deleted file gives back what its upload earned: one file, its kilobytes
// and an average share of the transfer time from the uploader's counters of
// the periods the upload fell in, and the credits at the ratio it was paid.
#include "transfer/delecredits.h"

#include "accounts/passwd.h"
#include "accounts/userrec.h"
#include "process/config.h"
#include "process/globals.h"
#include "wire/reply.h"
#include "process/wildcard.h"
#include "accounts/userlock.h"
#include "accounts/usertext.h"

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include "accounts/rights.h"
#include "session/access.h"
#include "accounts/ratio.h"
#include "process/log.h"

namespace {

void take_back(transfer_counter& c, uint64_t kb) {
    if (c.files == 0) return;
    uint64_t average = c.seconds / c.files;
    c.files -= 1;
    c.kbytes = c.kbytes > kb ? c.kbytes - kb : 0;
    c.seconds = c.seconds > average ? c.seconds - average : 0;
}

void take_back_stats(user_rec& u, int s, const struct stat& st) {
    uint64_t kb = static_cast<uint64_t>(st.st_size) / 1024;
    time_t when = st.st_mtime + zonecorr; // compared with site-time period starts
    section_block& b = u.sections[s];
    take_back(b.xfer[ALLUP], kb);
    if (when >= weekstart()) take_back(b.xfer[WKUP], kb);
    if (when >= monthstart()) take_back(b.xfer[MONTHUP], kb);
    if (when >= daystart()) take_back(b.xfer[DAYUP], kb);
}

} // namespace

int take_back_upload(const std::string& path, const struct stat& st, bool answer) {
    // An upload is marked complete (0644) when it is accepted and paid; one
    // still at the mode it was created with was never paid (its session was
    // killed before the upload was settled).
    mode_t mode = st.st_mode & 07777;
    if (mode == 0755 || mode == 0600) return 0;
    std::string owner = getuser(st.st_uid);
    int s = get_section(path.c_str()), cs = get_credit_section(path.c_str());
    bool nostats = rights_check("nostats", path.c_str(), 1);
    // Never lost in silence: what was to be taken back, for the site to
    // book by hand.
    auto not_taken_back = [&](const char *why, const std::string& credits) {
        kv_log(2, "error.log",
               "Err: userfile of %s %s, deletion of %s not taken back: 1 file, %lluK in stat section %d%s; %s "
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
        stringreply(550, 59, 0, owner.c_str());
        return 1;
    }
    if (!paid || !answer) return 0;
    char amount[40];
    commafmt(amount, sizeof amount, static_cast<uint64_t>(bytes < 0 ? -bytes : bytes));
    std::string shown = (bytes < 0 ? "-" : "") + std::string(amount);
    stringreply(250, 58, 0, shown.c_str(), owner.c_str());
    return 1;
}
