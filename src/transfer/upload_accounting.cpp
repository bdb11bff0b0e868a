// The post-upload step: the post_check hook decides whether an upload
// stays; an accepted file pays credits by the uploader's ratio, is marked
// paid and complete, and enters the directory log.
#include "transfer/upload_accounting.h"

#include "accounts/owner.h"
#include "accounts/passwd.h"
#include "accounts/price.h"
#include "accounts/rights.h"
#include "accounts/userlock.h"
#include "accounts/userrec.h"
#include "db/dirlog.h"
#include "db/dupe.h"
#include "process/bounded_wait.h"
#include "process/config.h"
#include "process/globals.h"
#include "process/log.h"
#include "process/signals.h"
#include "process/strnames.h"
#include "process/util.h"
#include "transfer/store.h"
#include "transfer/uploadhooks.h"
#include "transfer/xferlog.h"
#include "wire/reply.h"

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>


namespace {

// What an accepted upload is paid for, what the file had earned before it,
// and whether its file is new to the counters.
struct upload_pay {
    uint64_t bytes;
    uint64_t before;
    bool new_file;
    std::optional<int64_t> before_credits; // what the file had earned (none: its price)
};

// All it brought, except that a resume or append is paid only for what the
// file grew by: bytes written over the file's old content replaced bytes
// that were paid for already. What the file held unpaid before it (a
// resume killed before it was settled, a keep without test) is paid too:
// the file was tested whole; one that had earned nothing at all counts as
// a new file.
upload_pay what_to_pay() {
    uint64_t bytes = xfer.byte_count > 0 ? static_cast<uint64_t>(xfer.byte_count) : 0;
    struct stat now;
    if (xfer.prior_size < 0 || !upload_file_present(&now))
        return {bytes, 0, xfer.prior_size < 0 && !xfer.restart_point, 0};
    uint64_t grown = now.st_size > xfer.prior_size ? static_cast<uint64_t>(now.st_size - xfer.prior_size) : 0;
    uint64_t prior = static_cast<uint64_t>(xfer.prior_size);
    std::optional<paid_mark> paid = paid_mark_of(xfer.storepath, now);
    uint64_t unpaid = paid ? prior - std::min(paid->bytes, prior) : prior;
    if (!paid) return {add_u64(std::min(grown, bytes), unpaid), 0, true, 0};
    return {add_u64(std::min(grown, bytes), unpaid), paid->bytes, false, paid->credits_kb};
}

// What the upload adds to its owner's record at price p: the whole
// kilobytes and the credits of what the file was paid for after it, less
// those of what it was paid for before. A file's uploads then add up to
// what its deletion takes back (the whole kilobytes of all it was paid
// for), however its bytes were split between a STOR and its APPEs.
struct upload_growth {
    uint64_t kb;
    int64_t credits_kb;
};
upload_growth growth_of(const file_price& p, const upload_pay& pay) {
    uint64_t after = add_u64(pay.before, pay.bytes);
    int64_t before_kb = p.ratio != 0 ? upload_credit_kb(p.ratio, pay.before) : 0;
    return {after / 1024 - pay.before / 1024, add_credits(p.credits_kb, -before_kb)};
}

// What the file has earned once the upload is paid: what it had earned
// before and what this upload gave, never the price of bytes that were
// paid at another ratio (a leech's upload earned nothing, whatever his
// ratio comes to be).
int64_t earned_after(const file_price& p, const upload_pay& pay, const upload_growth& g) {
    int64_t before = pay.before_credits.value_or(p.ratio != 0 ? upload_credit_kb(p.ratio, pay.before) : 0);
    return add_credits(before, g.credits_kb);
}

// A file the site keeps without paying it (its check could not run, or its
// payment could not be booked) keeps what its record said before the
// upload: nothing for a new or overwritten file, what was paid before a
// resume. The record was written before the first byte, so only the mode
// changes.
void keep_unpaid() {
    if (chmod(xfer.storepath, 0644) != 0)
        error_log("Err: %s could not be made complete: %s", xfer.storepath, strerror(errno));
}

// A paid upload: the file's record says what it was paid for and what that
// earned, then it is complete.
void keep_paid(const paid_mark& paid) {
    mark_paid(xfer.storepath, paid);
    keep_unpaid(); // complete now, as a kept file is
}

// An accepted upload is paid under the uploader's lock, and only then
// marked paid, complete and logged; one whose payment could not be booked
// is kept unpaid, and the client is told. What the file was paid before
// is read, and what it is paid now recorded, under that lock alone.
void accept_upload(int keep_on_error) {
    if (xfer.seconds < 1) xfer.seconds = 1;
    if (xfer.seconds > 100000) xfer.seconds = 100000;

    // The account that made the upload is paid, as the site knew it at the
    // login: not another one given its name since.
    std::string name = settling_account(std::string(field(uf.name)), pw.pw_uid,
                                        std::string("the upload of ") + xfer.storepath);
    upload_pay pay = what_to_pay(); // for the log, should the lock not be had
    uint64_t after = add_u64(pay.before, pay.bytes);
    file_price p = price_for_owner(uf, xfer.storepath, after);
    upload_growth g = growth_of(p, pay);
    bool gone = name.empty();
    owner_result r = gone ? owner_result::skipped : owner_account(name).update(
        [&](user_rec& u) {
            if (!account_has_uid(name, pw.pw_uid)) return gone = true, false;
            pay = what_to_pay();
            after = add_u64(pay.before, pay.bytes);
            p = price_for_owner(u, xfer.storepath, after);
            g = growth_of(p, pay);
            if (p.stats) add_upload_count(u, p.section, g.kb, static_cast<uint64_t>(xfer.seconds), pay.new_file);
            int64_t& credits = u.sections[p.credit_section].credits;
            credits = add_credits(credits, g.credits_kb);
            return true;
        },
        true,
        [&](owner_result written) {
            if (written == owner_result::written) keep_paid(paid_mark{after, earned_after(p, pay, g)});
        });
    bool missing = gone || (r == owner_result::skipped && !isuser(name.c_str()));
    if (missing || r == owner_result::not_locked || r == owner_result::not_written) {
        if (name.empty()) name = field(uf.name);
        // Never lost in silence: what was owed, for the site to book by hand.
        error_log("Err: userfile of %s %s, upload of %s not accounted: %d file(s), %lluK, %llds in stat "
                  "section %d%s; %lldK credits in credit section %d",
                  name.c_str(),
                  missing                           ? "is missing"
                  : r == owner_result::not_locked ? "stayed locked"
                                                  : "could not be written",
                  xfer.storepath, pay.new_file ? 1 : 0, static_cast<unsigned long long>(g.kb),
                  static_cast<long long>(xfer.seconds), p.section, p.stats ? "" : " (nostats)",
                  static_cast<long long>(g.credits_kb), p.credit_section);
        keep_unpaid();
        if (keep_on_error)
            stringreply(226, r == owner_result::not_written ? str::userfile_write_failed : str::upload_not_credited, 1,
                        name.c_str());
    } else {
        if (r != owner_result::written) keep_paid(paid_mark{after, earned_after(p, pay, g)}); // an anonymous owner
        dirlog_update(xfer.dirpath, pay.bytes, 0, pay.new_file);
    }
    if (pay.new_file && rights_check("dirlog", xfer.storepath, 2)) ++ul_this_call;
    ulbytes_this_call += xfer.byte_count > 0 ? static_cast<uint64_t>(xfer.byte_count) : 0; // what the session moved
}

// A rejected upload: the file and its dupefile record go.
void reject_upload() {
    unlink_paid(AT_FDCWD, xfer.storepath);
    drop_added_dupe();
}

} // namespace

void testfile(int keep_on_error) {
    if (xfer.transflag != xfer_upload)
        error_log("testfile() was called but transflag wasnt set to 2, transflag was %d", xfer.transflag);
    if (xfer.settled) {
        // Its settlement was cut short by an end from inside it: what it
        // did stands (the file may be paid for already), so the file stays
        // as it is, complete and paid or still marked incomplete.
        error_log("the post-upload step of %s was entered again: the file is left as it is", xfer.storepath);
        xfer.transflag = xfer_idle;
        return;
    }
    xfer.settled = 1;
    settlement running;
    if (!upload_file_present(nullptr)) {
        // Deleted or moved by another session: nothing is kept, so nothing
        // is tested or paid, and whatever holds the name now is not ours
        // to remove.
        drop_added_dupe();
        xfer.transflag = xfer_idle;
        return;
    }
    int result = check_file(xfer.storepath, static_cast<unsigned long>(xfer.filecrc), keep_on_error);
    if (result == 127) result = 1;
    if (result != 0) {
        if (!keep_on_error || result != 1) reject_upload();
        if (keep_on_error && result == 1) {
            stringreply(226, str::upload_check_not_run, 1);
            error_log("Error: zipscript could not be executed, file %s not tested. Return value %d",
                   xfer.storepath, result);
            keep_unpaid(); // kept, but it earned nothing to give back
        }
        if (keep_on_error && result >= 10 && result <= 1010) {
            stringreply(226, str::upload_check_wait, 1, result - 10);
            bounded_pause(wait_deadline::in_ms((result - 10) * 1000L));
        }
    } else {
        accept_upload(keep_on_error);
    }
    xfer.transflag = xfer_idle;
}
