// The post-upload step: the post_check hook decides whether an upload
// stays; an accepted file is marked complete, enters the directory log and
// pays credits by the uploader's ratio.
#include "transfer/upload_accounting.h"

#include "accounts/ratio.h"
#include "accounts/rights.h"
#include "accounts/userlock.h"
#include "accounts/userrec.h"
#include "db/dirlog.h"
#include "db/dupe.h"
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

#include <climits>
#include <csignal>
#include <string>
#include <sys/stat.h>
#include <unistd.h>


int64_t upload_credit_kb(int ratio, uint64_t bytes) {
    __int128 kb = static_cast<__int128>(ratio) * static_cast<__int128>(bytes) / 1024;
    if (kb > INT64_MAX) return INT64_MAX;
    if (kb < INT64_MIN) return INT64_MIN;
    return static_cast<int64_t>(kb);
}

int64_t add_credits(int64_t credits, int64_t kb) {
    int64_t sum;
    if (!__builtin_add_overflow(credits, kb, &sum)) return sum;
    return kb > 0 ? INT64_MAX : INT64_MIN;
}

namespace {

// A resume or an append adds to a file that was counted when it arrived.
bool new_file() { return xfer.prior_size < 0 && !xfer.restart_point; }

void add_upload_stats(section_block& s, uint64_t bytes) {
    uint64_t kb = bytes / 1024, secs = static_cast<uint64_t>(xfer_seconds);
    for (int c : {ALLUP, WKUP, DAYUP, MONTHUP}) {
        if (new_file()) ++s.xfer[c].files;
        s.xfer[c].kbytes += kb;
        s.xfer[c].seconds += secs;
    }
}

// An accepted upload: complete, logged, counted and paid.
// The bytes an upload is paid for: all it brought, except that a resume or
// append is paid only for what the file grew by. Bytes written over the
// file's old content replaced bytes that were paid for already.
uint64_t paid_bytes() {
    uint64_t bytes = xfer.byte_count > 0 ? static_cast<uint64_t>(xfer.byte_count) : 0;
    struct stat now;
    if (xfer.prior_size < 0 || !upload_file_present(&now)) return bytes;
    uint64_t grown = now.st_size > xfer.prior_size ? static_cast<uint64_t>(now.st_size - xfer.prior_size) : 0;
    return grown < bytes ? grown : bytes;
}

void accept_upload(int keep_on_error) {
    uint64_t bytes = paid_bytes();
    chmod(storepath, 0644);
    bool nostats = rights_check("nostats", storepath, 1);
    dirlog_update(dirpath, bytes, 0, new_file());
    if (xfer_seconds < 1) xfer_seconds = 1;
    if (xfer_seconds > 100000) xfer_seconds = 100000;

    std::string name(field(uf.name));
    int s = get_section(dirpath), cs = get_credit_section(dirpath);
    auto earned = [&](const user_rec& u) -> int64_t {
        int decider;
        int ratio = paid_ratio(u, s, storepath, &decider);
        return ratio != 0 && u.sections[decider].ratio != 0 ? upload_credit_kb(ratio, bytes) : 0;
    };
    // Never lost in silence: what was owed, for the site to book by hand.
    auto not_accounted = [&](const char *why, int64_t credits_kb) {
        error_log("Err: userfile of %s %s, upload of %s not accounted: %d file(s), %lluK, %llds in stat "
               "section %d%s; %lldK credits in credit section %d",
               name.c_str(), why, storepath, new_file() ? 1 : 0, static_cast<unsigned long long>(bytes / 1024),
               static_cast<long long>(xfer_seconds), s, nostats ? " (nostats)" : "", static_cast<long long>(credits_kb),
               cs);
    };
    const char *unloaded = nullptr;
    if (!isuser(name.c_str())) unloaded = "is missing";
    else if (lock_userfile_patiently(name.c_str()) != 0) unloaded = "stayed locked";
    else if (load_userfile(name.c_str()) != 0) unloaded = isuser(name.c_str()) ? "could not be read" : "is missing";
    if (unloaded) {
        unlock_userfile(name.c_str());
        not_accounted(unloaded, earned(uf));
    } else {
        if (!nostats) add_upload_stats(ug.sections[s], bytes);
        int64_t kb = earned(ug);
        int64_t& credits = ug.sections[cs].credits;
        credits = add_credits(credits, kb);
        if (update_user(&ug) != 0) {
            unlock_userfile(name.c_str());
            not_accounted("could not be written", kb);
            if (keep_on_error) stringreply(226, str::userfile_write_failed, 1, name.c_str());
        }
    }
    if (new_file() && rights_check("dirlog", storepath, 2)) ++ul_this_call;
    ulbytes_this_call += xfer.byte_count > 0 ? static_cast<uint64_t>(xfer.byte_count) : 0; // what the session moved
}

// A rejected upload: the file and its dupefile record go.
void reject_upload() {
    unlink(storepath);
    drop_added_dupe();
}

} // namespace

void testfile(int keep_on_error) {
    if (xfer.transflag != xfer_upload)
        error_log("testfile() was called but transflag wasnt set to 2, transflag was %d", xfer.transflag);
    if (testing_file) {
        error_log("it seems that testfile() was called while we were testing file");
        xfer.transflag = xfer_idle;
        unlink(storepath);
        return;
    }
    if (!upload_file_present(nullptr)) {
        // Deleted or moved by another session: nothing is kept, so nothing
        // is tested or paid, and whatever holds the name now is not ours
        // to remove.
        drop_added_dupe();
        xfer.transflag = xfer_idle;
        return;
    }
    testing_file = 1;
    // A client gone while the hook runs must not end the session before the
    // upload is settled.
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &previous);
    int result = check_file(storepath, static_cast<unsigned long>(xfer.filecrc), keep_on_error);
    if (result == 127) result = 1;
    if (result != 0) {
        if (!keep_on_error || result != 1) reject_upload();
        if (keep_on_error && result == 1) {
            stringreply(226, str::upload_check_not_run, 1);
            error_log("Error: zipscript could not be executed, file %s not tested. Return value %d",
                   storepath, result);
            chmod(storepath, 0644);
        }
        if (keep_on_error && result >= 10 && result <= 1010) {
            stringreply(226, str::upload_check_wait, 1, result - 10);
            sleep(static_cast<unsigned>(result - 10));
        }
    } else {
        accept_upload(keep_on_error);
    }
    xfer.transflag = xfer_idle;
    sigaction(SIGPIPE, &previous, nullptr);
    testing_file = 0;
}
