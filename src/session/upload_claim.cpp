// Running uploads and the busy rule: the tests read the table without the
// lock (as every scan of it does), the claim and the removals and moves that
// must not cross a claim run their test and their act under the site lock.
// The sections under the lock are a scan of the table and one system call
// (plus a small file for a path longer than a slot holds): every session's
// start and end waits on the same lock.
#include "session/upload_claim.h"

#include "accounts/price.h"
#include "db/online_shm.h"
#include "process/globals.h"
#include "process/log.h"
#include "process/signals.h"
#include "process/sys/unique_fd.h"
#include "process/util.h"
#include "session/online.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string_view>
#include <unistd.h>

namespace {

constexpr size_t kSlotPath = sizeof online_rec::currentdir - 1;

std::string side_dir() { return std::string(datapath) + "/uploads"; }
std::string side_path(uint32_t pid) { return side_dir() + "/" + std::to_string(pid); }

// Whether this process has a side record in place.
bool s_side_record;

void remove_side_record() {
    if (!s_side_record) return;
    root_section root;
    unlink(side_path(static_cast<uint32_t>(getpid())).c_str());
    s_side_record = false;
}

// The whole path a slot's upload writes, or nothing when the slot holds no
// upload: a cut path without its side record is a session's own directory
// again (its upload settled, the status still naming it until the next
// command), since a claim of a long path writes the record before the slot
// shows the path and refuses the upload when it can't.
std::optional<std::string> whole_path(const online_rec& r) {
    std::string_view shown = field(r.currentdir);
    if (shown.size() < kSlotPath) return std::string(shown);
    root_section root;
    kv::unique_fd fd(::open(side_path(r.procid).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.ok()) return std::nullopt;
    std::string text(4096, '\0');
    ssize_t n = ::read(fd.get(), text.data(), text.size());
    if (n <= 0) return std::nullopt;
    text.resize(static_cast<size_t>(n));
    // A record left by an earlier process with this pid names another file.
    if (!text.starts_with(shown)) return std::nullopt;
    return text;
}

// Whether slot i is another live session's upload whose file `match` accepts.
template <class Match> bool any_upload(Match match, std::string *who = nullptr) {
    for (int i = 0; online && i < max_users; ++i) {
        const online_rec& r = online[i];
        if (i == PID || r.procid == 0 || !slot_is_upload(r)) continue;
        std::optional<std::string> path = whole_path(r);
        if (!path || !match(*path)) continue;
        if (!slot_in_use(i)) continue;
        if (who) *who = std::string(field(r.username));
        return true;
    }
    return false;
}

bool running_at(std::string_view want, std::string *who = nullptr) {
    return any_upload([want](std::string_view p) { return p == want; }, who);
}

bool running_below(const char *dir) {
    std::string want = std::string(dir) + "/";
    auto below = [&want](std::string_view p) {
        if (!p.starts_with(want)) return false;
        // A slot whose upload is over shows the session's directory again
        // until the next command: that holds no directory.
        struct stat st;
        return !(stat(std::string(p).c_str(), &st) == 0 && S_ISDIR(st.st_mode));
    };
    return any_upload(below);
}

// The side record of a long path, written before the slot shows the path.
bool write_side_record(const std::string& path) {
    root_section root;
    std::string dir = side_dir();
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
    struct stat st;
    // Only a directory of root's that nobody else may write is written in.
    if (lstat(dir.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022)) {
        errno = EPERM;
        return false;
    }
    std::string name = side_path(static_cast<uint32_t>(getpid()));
    kv::unique_fd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.ok()) return false;
    if (::write(fd.get(), path.data(), path.size()) == static_cast<ssize_t>(path.size())) return s_side_record = true;
    unlink(name.c_str());
    return false;
}

} // namespace

bool upload_running_at(const char *path) { return running_at(path); }

upload_claim::upload_claim(const char *path) {
    online_rec *me = my_slot();
    if (!me) {
        held_ = true;
        return;
    }
    std::string want(path);
    korvex_lock_guard lock;
    busy_ = lock.busy();
    if (busy_ || running_at(want, &uploader_)) return;
    // Without its side record a long path would look like no upload to the
    // other sessions: the upload is refused as for a busy lock.
    if (want.size() >= kSlotPath && !write_side_record(want)) {
        error_log("%s: can't keep the whole path of an upload there (%s): upload refused", side_dir().c_str(),
                  strerror(errno));
        busy_ = true;
        return;
    }
    set_field(saved_, field(me->currentdir));
    set_field(me->currentdir, want);
    held_ = true;
}

upload_claim::~upload_claim() {
    if (!held_) return;
    if (online_rec *me = my_slot()) set_field(me->currentdir, saved_);
    remove_side_record();
}

void upload_claim_session_end() { remove_side_record(); }

int unlink_unless_uploading(const char *path, struct stat *st) {
    // Held open, the file's blocks are freed when this closes, after the
    // lock is given back.
    kv::unique_fd keep(::open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    {
        korvex_lock_guard lock;
        if (lock.busy()) {
            errno = EAGAIN;
            return -1;
        }
        if (lstat(path, st) != 0) return -1;
        if (S_ISREG(st->st_mode) && running_at(path)) {
            errno = EBUSY;
            return -1;
        }
        if (unlink(path) != 0) return -1;
    }
    // Its record goes after the site lock: dropping it is a synced write.
    forget_paid(keep.get());
    return 0;
}

int rename_unless_uploading(const char *from, const char *to, const char *busy_path, bool dir) {
    korvex_lock_guard lock;
    if (lock.busy()) {
        errno = EAGAIN;
        return -1;
    }
    if (dir ? running_below(from) : busy_path && running_at(busy_path)) {
        errno = EBUSY;
        return -1;
    }
    return rename_noreplace(from, to);
}
