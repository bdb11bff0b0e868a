// STOR and APPE: name rules, confinement and rights, resume / overwrite /
// dupe refusal of an existing file, the pre-upload hook and dupe check of a
// new one, then the transfer.
#include "transfer/store.h"

#include "accounts/membership.h"
#include "accounts/owner.h"
#include "accounts/price.h"
#include "accounts/passwd.h"
#include "accounts/rights.h"
#include "accounts/userrec.h"
#include "db/dirlog.h"
#include "db/dupe.h"
#include "db/dupefile.h"
#include "db/online_shm.h"
#include "files/pathfilter.h"
#include "process/config.h"
#include "process/freespace.h"
#include "process/log.h"
#include "process/namerewrite.h"
#include "process/popen.h"
#include "process/realpath.h"
#include "process/strnames.h"
#include "process/sys/unique_fd.h"
#include "process/util.h"
#include "session/online.h"
#include "session/own_account.h"
#include "session/upload_claim.h"
#include "texts/display.h"
#include "transfer/dataconn.h"
#include "transfer/delecredits.h"
#include "transfer/recvloops.h"
#include "transfer/retrieve.h"
#include "transfer/upload_accounting.h"
#include "transfer/uploadhooks.h"
#include "transfer/xdupe.h"
#include "transfer/xferlog.h"
#include "transfer/xferslot.h"
#include "wire/reply.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>


namespace {

bool is_dir(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// xfer.storepath = dir + "/" + name, refused when it does not fit.
bool join_storepath(const char *dir, const std::string& name) {
    std::string p = std::string(strcmp(dir, "/") ? dir : "") + "/" + name;
    if (p.size() >= sizeof xfer.storepath) return false;
    kv_strncpy(xfer.storepath, p.c_str(), sizeof xfer.storepath);
    return true;
}

// Steps up to the rights test: xfer.storepath and xfer.dirpath set, or 1 after the
// refusal.
int locate(const char *name) {
    kv_real_path(name, xfer.storepath, 1);
    change_file_name("file_names", xfer.storepath);
    const char *slash = strrchr(xfer.storepath, '/');
    if (!slash || !slash[1]) {
        reply(550, "Invalid filename");
        return 1;
    }
    std::string file(slash + 1);
    size_t dlen = static_cast<size_t>(slash - xfer.storepath);
    std::string dir = dlen ? std::string(xfer.storepath, dlen) : std::string("/");
    kv_strncpy(xfer.dirpath, dir.c_str(), sizeof xfer.dirpath);
    if (!is_dir(xfer.dirpath)) {
        change_file_name("dir_names", xfer.dirpath);
        if (!is_dir(xfer.dirpath) || !join_storepath(xfer.dirpath, file)) {
            stringreply(550, str::no_upload_dir, 0);
            return 1;
        }
    }
    if (!check_gpath(xfer.dirpath) || !check_home(xfer.dirpath) || !is_dir(xfer.dirpath)) {
        stringreply(550, str::no_upload_dir, 0);
        return 1;
    }
    if (!fn_check(xfer.storepath)) return 1;
    if (!rights_check("upload", xfer.storepath, 1)) {
        stringreply(553, str::upload_denied, 0);
        return 1;
    }
    return 0;
}

// The refusal of an upload over an existing file without the overwrite right.
void refuse_existing(const char *name) {
    if (send_xdupe) show_xdupe(xfer.storepath, 553);
    struct stat st;
    if (stat(xfer.storepath, &st) != 0) {
        stringreply(553, str::upload_stat_failed, 0);
        return;
    }
    const char *owner = getuser(st.st_uid);
    if (st.st_ctime == time(nullptr)) {
        reply(553, "File is being uploaded by %s", owner);
        return;
    }
    stringreply(553, str::dupe_found, 1, name);
    stringreply(553, str::dupe_uploaded_by, 0, owner, hms_format(st.st_ctime + zonecorr));
}

void error_reply_name(const char *name, size_t keep, int code = 550) {
    std::string text = "System Error- " + std::string(name).substr(0, keep);
    perror_reply(code, text.c_str());
}

// A STOR that ends before any byte arrived: its new file and dupe record
// go, and the transfer state is cleared for the next command.
void abandon_upload(kv::unique_fd& file, bool fresh) {
    file.reset();
    drop_added_dupe();
    if (fresh && upload_file_present(nullptr)) unlink_paid(AT_FDCWD, xfer.storepath);
    xfer_begin();
}

} // namespace

// Forgets the dupefile record this upload added.
void drop_added_dupe() {
    if (!xfer.added_dupe) return;
    undupe(xfer.storepath, false, nullptr); // its own name only: the removal compares names literally
    xfer.added_dupe = 0;
}

bool upload_file_present(struct stat *now) {
    struct stat st;
    if (!now) now = &st;
    if (stat(xfer.storepath, now) != 0) return false;
    if (!xfer.file_ino) return true;
    return static_cast<uint64_t>(now->st_dev) == xfer.file_dev && static_cast<uint64_t>(now->st_ino) == xfer.file_ino;
}

namespace {

// The furthest REST offset a file of `size` bytes allows in the current
// type: in TYPE A a LF may count twice.
int64_t restart_limit(int64_t size) { return type == TYPE_A ? 2 * size : size; }

} // namespace

int upload_buffer_mb(const char *value) {
    if (!value || !*value) return 0;
    long mb = strtol(value, nullptr, 10);
    if (mb > 50) return 4;
    return mb > 0 ? static_cast<int>(mb) : 0;
}

mode_t incomplete_mode(const char *value) {
    if (value && *value && strtol(value, nullptr, 10) <= 0) return 0600;
    return 0755;
}

namespace {

// What an upload does with the name it was given.
struct upload_plan {
    bool append = false;
    bool exists = false;    // a file holds the name already
    struct stat old {};     // that file
    bool resumed = false;   // REST or APPE into it
    bool overwrite = false; // truncated and written anew
    bool fresh = false;     // a new file
    bool exempt = false;    // the name is exempt from the dupe check
};

// The file already under the name: a resume or append needs the resume
// right and a complete file, an overwrite the overwrite right, and neither
// may write into a file another upload is writing. 1 after the refusal.
int judge_existing(const char *name, upload_plan& p, const upload_claim& claim) {
    p.exists = lstat(xfer.storepath, &p.old) == 0;
    if (!p.exists) {
        if (claim.held()) return 0;
        // Claimed by an upload that has not made the file yet.
        reply(553, "File is being uploaded by %s", claim.uploader().c_str());
        return 1;
    }
    if (!S_ISREG(p.old.st_mode)) {
        // Directories, links that lead nowhere, devices: never a target.
        errno = S_ISDIR(p.old.st_mode) ? EISDIR : EEXIST;
        error_reply_name(name, 79);
        return 1;
    }
    if (xfer.restart_point || p.append) {
        if (!rights_check("resume", xfer.storepath, 1)) {
            stringreply(553, str::resume_denied, 0);
            return 1;
        }
        if ((p.old.st_mode & 07777) != 0644) {
            stringreply(553, str::resume_incomplete, 0);
            return 1;
        }
        p.resumed = true;
    } else if (rights_check("overwrite", xfer.storepath, 1)) {
        p.overwrite = true;
    }
    // Two uploads into one file would each be paid for what the other
    // wrote, or one would write into a file truncated under it.
    if ((p.resumed || p.overwrite) && !claim.held()) {
        reply(553, "File is being uploaded by %s", getuser(p.old.st_uid));
        return 1;
    }
    if (!p.resumed && !p.overwrite) {
        refuse_existing(name);
        return 1;
    }
    return 0;
}

// The tests before the file is touched: the REST offset, the pre-upload
// hook and the dupe check of a new name, the free space. 1 after the refusal.
int check_before_open(const char *name, upload_plan& p) {
    // Resuming past the end would leave a hole of zeros in the file. In
    // TYPE A each LF of the file counts two, so its end lies at twice its
    // size at most; an offset short of that is tested when positioning.
    if (xfer.restart_point && !p.append && xfer.restart_point > restart_limit(p.exists ? p.old.st_size : 0)) {
        errno = EINVAL;
        perror_reply(550, name);
        return 1;
    }
    p.fresh = !p.resumed && !p.overwrite;
    p.exempt = nodupecheck(xfer.storepath);
    if (p.fresh) {
        if (run_pre_check(xfer.storepath)) return 1;
        if (!p.exempt && check_dupe(xfer.storepath)) return 1;
    }
    if (min_freespace > 0) {
        get_free_space(xfer.dirpath);
        if (static_cast<float>(min_freespace) > free_space) {
            stringreply(553, str::no_free_space, 0);
            return 1;
        }
    }
    return 0;
}

// Opens the upload's file at its incomplete mode. Its record is written
// before anything of it changes: a record that cannot be written refuses
// the upload with the old file whole and its price where it was. The old
// file of an overwrite goes under its owner's lock, as by DELE: no other
// settlement of it comes between the truncation and its take-back, and
// what it earned goes back (or overwriting one's own file would pay for it
// twice). An invalid descriptor after the refusal.
kv::unique_fd open_upload(const char *name, upload_plan& p, mode_t cmode) {
    std::optional<owner_account> old_owner;
    std::optional<paid_mark> old_paid;
    if (p.overwrite) {
        old_owner.emplace(getuser(p.old.st_uid));
        if (old_owner->busy()) {
            // Truncated now, the old file's price could not be taken back.
            errno = EAGAIN;
            error_reply_name(name, 49, 450);
            return {};
        }
        if (lstat(xfer.storepath, &p.old) != 0 || !S_ISREG(p.old.st_mode) ||
            getuser(p.old.st_uid) != old_owner->name()) {
            errno = EBUSY;
            error_reply_name(name, 49);
            return {};
        }
        old_paid = paid_mark_of(xfer.storepath, p.old);
    }
    // An overwrite opens the old file whole: it is truncated only once its
    // record says it earned nothing.
    int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW;
    if (p.fresh) flags |= O_CREAT | O_EXCL;
    else if (p.append) flags |= O_APPEND;
    kv::unique_fd file(::open(xfer.storepath, flags, cmode));
    if (!file.ok()) {
        error_reply_name(name, p.fresh ? 79 : 49);
        return {};
    }
    struct stat fst;
    if (fstat(file.get(), &fst) != 0 || !S_ISREG(fst.st_mode) ||
        (!p.fresh && (fst.st_ino != p.old.st_ino || fst.st_dev != p.old.st_dev))) {
        // Something else took the name between the look and the open.
        errno = EEXIST;
        error_reply_name(name, 79);
        return {};
    }
    // A new or overwritten file earned nothing until it is paid, whatever
    // its mode comes to say; a resumed one's growth earns nothing until the
    // resume is settled, so a session killed before then leaves a file only
    // partly paid for.
    int mark_err = p.resumed ? hold_paid_size(file.get(), fst) : mark_unpaid(file.get());
    if (!mark_err && p.overwrite && ftruncate(file.get(), 0) != 0) {
        mark_err = errno;
        // Whole as it was: its record says again what it earned.
        if (old_paid) mark_paid(xfer.storepath, *old_paid);
    }
    if (mark_err) {
        // A file that cannot say what it earned takes no byte. A new file
        // of this command goes; an existing one stays as it was.
        error_log("Err: what %s was paid could not be recorded: %s; upload refused", xfer.storepath,
                  strerror(mark_err));
        struct stat now;
        if (p.fresh && lstat(xfer.storepath, &now) == 0 && now.st_ino == fst.st_ino && now.st_dev == fst.st_dev)
            unlink_paid(AT_FDCWD, xfer.storepath);
        errno = mark_err;
        error_reply_name(name, p.fresh ? 79 : 49);
        return {};
    }
    // The exact mode marks the file incomplete whatever the umask; an
    // overwritten file is as incomplete as a new one.
    if (p.fresh || p.overwrite) fchmod(file.get(), cmode);
    if (p.resumed) xfer.prior_size = fst.st_size;
    if (p.overwrite) {
        // Truncated: the old file's price goes back.
        if (old_paid) dirlog_update(xfer.dirpath, old_paid->bytes, 1);
        take_back_upload(*old_owner, xfer.storepath, p.old, old_paid);
    }
    xfer.file_dev = static_cast<uint64_t>(fst.st_dev);
    xfer.file_ino = static_cast<uint64_t>(fst.st_ino);
    return file;
}

// receive_upload() found no data connection: the file was abandoned.
constexpr int kNotConnected = 1;

// The bytes: the data connection, the receive loop, the close. The
// receive loop's result (0 done, -1 failed, -2 ABOR answered), or
// kNotConnected.
int receive_upload(const char *name, kv::unique_fd& file, bool fresh, int bufsize_mb, timeval& start,
                   timeval& end) {
    // A session that ends while it waits for the data connection leaves
    // no empty file and no dupe record behind.
    xfer.created_unconnected = fresh;
    int sock = dataconn(name, -1, "r", 0);
    xfer.notice = 0;
    if (sock < 0) {
        // ABOR or no connection: no byte arrived, nothing is counted.
        abandon_upload(file, fresh);
        return kNotConnected;
    }
    xfer.created_unconnected = 0;
    xfer.transflag = xfer_upload;
    xfer.calc_crc = check_crc(xfer.storepath);
    xfer.filecrc = xfer.calc_crc ? 0xFFFFFFFFu : 0;
    gettimeofday(&start, nullptr);
    slot_set_tstart(start);
    slot_set_txfer(start);
    int rc = receive_data(sock, file.get(), bufsize_mb);
    gettimeofday(&end, nullptr);
    if (xfer.calc_crc) xfer.filecrc = ~xfer.filecrc & 0xFFFFFFFFu;
    dataconn_close(sock);
    int closed = ::close(file.release());
    if (rc != 0) return rc;
    struct stat after;
    if (closed != 0) {
        perror_reply(226, "Error closing the file");
        return -1;
    }
    if (!upload_file_present(&after)) {
        // Deleted or moved away by another session: no success to
        // report, and the post-upload step pays nothing for it.
        perror_reply(451, "Error stating the file after close");
        return -1;
    }
    if (after.st_size != xfer.restart_point + xfer.byte_count) xfer.filecrc = 0;
    return 0;
}

// After the bytes: the xferlog line and the post-upload step (test, accept
// and pay, or reject).
void settle_upload(int rc, const timeval& start, timeval end) {
    xfer.seconds = static_cast<double>(end.tv_sec - start.tv_sec);
    deltay = 1;
    deltax = elapsed_tenths(start, end);
    set_environ_speed(calc_time(PID));
    if (log_incoming_xfers)
        xferlog_write(xfer.seconds, static_cast<uint64_t>(xfer.byte_count > 0 ? xfer.byte_count : 0),
                      xferlog_path(xfer.storepath, '_').c_str(), 'i');
    if (rc == 0) {
        testfile(1);
        show_stats(0);
    } else if (rc == -1 || !xfer.aborted) {
        // Failed, or cut short by the session's end: tested as it stands.
        xfer.filecrc = 0;
        xfer.transflag = xfer_upload; // the post-upload step belongs to this upload
        testfile(0);
    } else {
        // The out-of-band handler has run the post-upload step and closed
        // the command with 426 and 226: a further final reply would be
        // taken as the answer to the client's next command.
        xfer.transflag = xfer_idle;
        slot_zero_bytes();
        xfer.byte_count = 0;
    }
    xfer.added_dupe = 0;
    slot_set_tstart(end);
    gettimeofday(&end, nullptr);
    slot_set_txfer(end);
    deltay = 0;
}

} // namespace

int store(const char *name, const char *mode) {
    xfer_begin();
    slot_zero_bytes();
    // Nothing is taken in for an account that is gone: it could not be paid.
    if (own_account_gone()) end_session_account_gone("an upload");
    if (locate(name)) return 1;
    // From before the file is looked at until the upload is settled, the
    // slot shows it: of two sessions uploading into one file only one gets
    // here, and no DELE or move takes the file from under the upload. A
    // client that has this command's answer finds the claim given up: the
    // answers wait in the buffer until it is.
    std::optional<upload_claim> claim(std::in_place, xfer.storepath);
    auto give_up = [&] {
        claim.reset();
        return 1;
    };
    kv::unique_fd file;
    upload_plan plan;
    int bufsize_mb;
    {
        flush_hold answers_wait;
        if (claim->busy()) {
            errno = EAGAIN;
            error_reply_name(name, 79);
            return give_up();
        }
        plan.append = *mode == 'a';
        if (judge_existing(name, plan, *claim) || check_before_open(name, plan)) return give_up();
        acl_entry *cur = nullptr;
        bufsize_mb = upload_buffer_mb(acl_arg(getaclentry("ul_buffered_force", &cur), 0));
        cur = nullptr;
        mode_t cmode = incomplete_mode(acl_arg(getaclentry("dl_incomplete", &cur), 0));

        file = open_upload(name, plan, cmode);
        if (!file.ok()) return give_up();
        int claimed = plan.fresh && !plan.exempt ? claim_upload_dupe(xfer.storepath) : 0;
        if (claimed < 0) return give_up(); // another upload of the name came first
        xfer.added_dupe = claimed;

        if (xfer.restart_point && !plan.append && !restart_seek(file.get())) {
            // Nothing arrived: a refusal, with nothing tested, logged or paid.
            perror_reply(550, name);
            abandon_upload(file, plan.fresh);
            return give_up();
        }
    }
    timeval start{}, end{};
    int rc = receive_upload(name, file, plan.fresh, bufsize_mb, start, end);
    if (rc == kNotConnected) return 1;
    {
        flush_hold answers_wait;
        settle_upload(rc, start, end);
        claim.reset();
    }
    data = pdata = -1;
    return 0;
}
