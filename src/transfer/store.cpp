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
#include "process/realpath.h"
#include "process/strnames.h"
#include "process/sys/unique_fd.h"
#include "process/util.h"
#include "session/online.h"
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

char dirpath[KV_PATH_MAX];
int added_dupe;

namespace {

bool is_dir(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// storepath = dir + "/" + name, refused when it does not fit.
bool join_storepath(const char *dir, const std::string& name) {
    std::string p = std::string(strcmp(dir, "/") ? dir : "") + "/" + name;
    if (p.size() >= sizeof storepath) return false;
    kv_strncpy(storepath, p.c_str(), sizeof storepath);
    return true;
}

// Steps up to the rights test: storepath and dirpath set, or 1 after the
// refusal.
int locate(const char *name) {
    kv_real_path(name, storepath, 1);
    change_file_name("file_names", storepath);
    const char *slash = strrchr(storepath, '/');
    if (!slash || !slash[1]) {
        reply(550, "Invalid filename");
        return 1;
    }
    std::string file(slash + 1);
    size_t dlen = static_cast<size_t>(slash - storepath);
    std::string dir = dlen ? std::string(storepath, dlen) : std::string("/");
    kv_strncpy(dirpath, dir.c_str(), sizeof dirpath);
    if (!is_dir(dirpath)) {
        change_file_name("dir_names", dirpath);
        if (!is_dir(dirpath) || !join_storepath(dirpath, file)) {
            stringreply(550, str::no_upload_dir, 0);
            return 1;
        }
    }
    if (!check_gpath(dirpath) || !check_home(dirpath) || !is_dir(dirpath)) {
        stringreply(550, str::no_upload_dir, 0);
        return 1;
    }
    if (!fn_check(storepath)) return 1;
    if (!rights_check("upload", storepath, 1)) {
        stringreply(553, str::upload_denied, 0);
        return 1;
    }
    return 0;
}

// The refusal of an upload over an existing file without the overwrite right.
void refuse_existing(const char *name) {
    if (send_xdupe) show_xdupe(storepath, 553);
    struct stat st;
    if (stat(storepath, &st) != 0) {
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

void error_reply_name(const char *name, size_t keep) {
    std::string text = "System Error- " + std::string(name).substr(0, keep);
    perror_reply(550, text.c_str());
}

// The slot shows the file being uploaded for as long as the object lives.
class shown_upload {
public:
    shown_upload() { slot_show_path(storepath, saved_, sizeof saved_); }
    ~shown_upload() { slot_restore_dir(saved_); }
    shown_upload(const shown_upload&) = delete;
    shown_upload& operator=(const shown_upload&) = delete;

private:
    char saved_[256];
};

// A STOR that ends before any byte arrived: its new file and dupe record
// go, and the transfer state is cleared for the next command.
void abandon_upload(kv::unique_fd& file, bool fresh) {
    file.reset();
    drop_added_dupe();
    if (fresh && upload_file_present(nullptr)) unlink(storepath);
    xfer_begin();
}

} // namespace

// Forgets the dupefile record this upload added.
void drop_added_dupe() {
    if (!added_dupe) return;
    undupe(storepath, false, nullptr); // its own name only: the removal compares names literally
    added_dupe = 0;
}

bool upload_file_present(struct stat *now) {
    struct stat st;
    if (!now) now = &st;
    if (stat(storepath, now) != 0) return false;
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

int store(const char *name, const char *mode) {
    bool append = *mode == 'a';
    xfer_begin();
    slot_zero_bytes();
    added_dupe = 0;
    if (locate(name)) return 1;

    struct stat st;
    bool exists = lstat(storepath, &st) == 0;
    bool resumed = false, overwrite = false;
    if (exists && !S_ISREG(st.st_mode)) {
        // Directories, links that lead nowhere, devices: never a target.
        errno = S_ISDIR(st.st_mode) ? EISDIR : EEXIST;
        error_reply_name(name, 79);
        return 1;
    }
    if (exists) {
        if (xfer.restart_point || append) {
            if (!rights_check("resume", storepath, 1)) {
                stringreply(553, str::resume_denied, 0);
                return 1;
            }
            if ((st.st_mode & 07777) != 0644) {
                stringreply(553, str::resume_incomplete, 0);
                return 1;
            }
            resumed = true;
        } else if (rights_check("overwrite", storepath, 1)) {
            overwrite = true;
        }
        // Two uploads into one file would each be paid for what the other
        // wrote, or one would write into a file truncated under it.
        if ((resumed || overwrite) && upload_running_at(storepath)) {
            reply(553, "File is being uploaded by %s", getuser(st.st_uid));
            return 1;
        }
        if (!resumed && !overwrite) {
            refuse_existing(name);
            return 1;
        }
    }
    // Resuming past the end would leave a hole of zeros in the file. In
    // TYPE A each LF of the file counts two, so its end lies at twice its
    // size at most; an offset short of that is tested when positioning.
    if (xfer.restart_point && !append && xfer.restart_point > restart_limit(exists ? st.st_size : 0)) {
        errno = EINVAL;
        perror_reply(550, name);
        return 1;
    }
    bool fresh = !resumed && !overwrite;
    bool exempt = nodupecheck(storepath);
    if (fresh) {
        if (run_pre_check(storepath)) return 1;
        if (!exempt && check_dupe(storepath)) return 1;
    }
    if (min_freespace > 0) {
        get_free_space(dirpath);
        if (static_cast<float>(min_freespace) > free_space) {
            stringreply(553, str::no_free_space, 0);
            return 1;
        }
    }
    acl_entry *cur = nullptr;
    int bufsize_mb = upload_buffer_mb(acl_arg(getaclentry("ul_buffered_force", &cur), 0));
    cur = nullptr;
    mode_t cmode = incomplete_mode(acl_arg(getaclentry("dl_incomplete", &cur), 0));

    // The old file of an overwrite goes under its owner's lock, as by DELE:
    // no other settlement of it comes between the truncation and its
    // take-back.
    std::optional<owner_account> old_owner;
    bool old_earned = false;
    if (overwrite) {
        old_owner.emplace(getuser(st.st_uid));
        if (lstat(storepath, &st) != 0 || !S_ISREG(st.st_mode) || getuser(st.st_uid) != old_owner->name()) {
            errno = EBUSY;
            error_reply_name(name, 49);
            return 1;
        }
        old_earned = earned_its_price(storepath, st);
    }
    int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW;
    if (fresh) flags |= O_CREAT | O_EXCL;
    else if (append) flags |= O_APPEND;
    else if (overwrite) flags |= O_TRUNC;
    kv::unique_fd file(::open(storepath, flags, cmode));
    if (!file.ok()) {
        error_reply_name(name, fresh ? 79 : 49);
        return 1;
    }
    struct stat fst;
    if (fstat(file.get(), &fst) != 0 || !S_ISREG(fst.st_mode)) {
        // Something else took the name between the look and the open.
        errno = EEXIST;
        error_reply_name(name, 79);
        return 1;
    }
    // The exact mode marks the file incomplete whatever the umask; an
    // overwritten file is as incomplete as a new one.
    if (fresh || overwrite) fchmod(file.get(), cmode);
    if (resumed) xfer.prior_size = fst.st_size;
    if (overwrite) {
        // The old file is gone as surely as by DELE: what it earned goes
        // back, or overwriting one's own file would pay for it twice.
        if (old_earned) dirlog_update(dirpath, static_cast<uint64_t>(st.st_size), 1);
        take_back_upload(*old_owner, storepath, st, old_earned);
    }
    xfer.file_dev = static_cast<uint64_t>(fst.st_dev);
    xfer.file_ino = static_cast<uint64_t>(fst.st_ino);
    int claimed = fresh && !exempt ? claim_upload_dupe(storepath) : 0;
    if (claimed < 0) return 1; // another upload of the name came first
    added_dupe = claimed;
    // From here until the upload is settled the slot shows the file: other
    // sessions must not delete or move it under the running upload.
    shown_upload shown;

    if (xfer.restart_point && !append && !restart_seek(file.get())) {
        // Nothing arrived: a refusal, with nothing tested, logged or paid.
        perror_reply(550, name);
        abandon_upload(file, fresh);
        return 1;
    }
    // A session that ends while it waits for the data connection leaves
    // no empty file and no dupe record behind.
    xfer.created_unconnected = fresh;
    int sock = dataconn(name, -1, "r", 0);
    pending_notice = 0;
    if (sock < 0) {
        // ABOR or no connection: no byte arrived, nothing is counted.
        abandon_upload(file, fresh);
        return 1;
    }
    xfer.created_unconnected = 0;
    xfer.transflag = xfer_upload;
    xfer.calc_crc = check_crc(storepath);
    xfer.filecrc = xfer.calc_crc ? 0xFFFFFFFFu : 0;
    struct timeval start, end;
    gettimeofday(&start, nullptr);
    slot_set_tstart(start);
    slot_set_txfer(start);
    int rc = receive_data(sock, file.get(), bufsize_mb);
    gettimeofday(&end, nullptr);
    if (xfer.calc_crc) xfer.filecrc = ~xfer.filecrc & 0xFFFFFFFFu;
    dataconn_close(sock);
    int closed = ::close(file.release());
    if (rc == 0) {
        struct stat after;
        if (closed != 0) {
            perror_reply(226, "Error closing the file");
            rc = -1;
        } else if (!upload_file_present(&after)) {
            // Deleted or moved away by another session: no success to
            // report, and the post-upload step pays nothing for it.
            perror_reply(451, "Error stating the file after close");
            rc = -1;
        } else if (after.st_size != xfer.restart_point + xfer.byte_count) {
            xfer.filecrc = 0;
        }
    }
    xfer_seconds = static_cast<double>(end.tv_sec - start.tv_sec);
    deltay = 1;
    deltax = elapsed_tenths(start, end);
    setenv("SPEED", strprintf("%.0f", calc_time(PID)).c_str(), 1);
    if (log_incoming_xfers)
        xferlog_write(xfer_seconds, static_cast<uint64_t>(xfer.byte_count > 0 ? xfer.byte_count : 0),
                      xferlog_path(storepath, '_').c_str(), 'i');
    if (rc == 0) {
        testfile(1);
        show_stats(0);
    } else if (rc == -1) {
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
    added_dupe = 0;
    slot_set_tstart(end);
    gettimeofday(&end, nullptr);
    slot_set_txfer(end);
    deltay = 0;
    data = pdata = -1;
    return 0;
}
