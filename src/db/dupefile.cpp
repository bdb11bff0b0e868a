// The dupefile: appends, deletions in place and the occasional compaction,
// serialised across sessions by lock files of their own.
#include "db/dupefile.h"

#include "accounts/userrec.h"
#include "db/dupe.h"
#include "db/recordfile.h"
#include "process/append.h"
#include "process/config.h"
#include "process/globals.h"
#include "process/hooks.h"
#include "process/lockfile.h"
#include "process/log.h"
#include "process/signals.h"
#include "process/sys/unique_fd.h"
#include "process/timedlock.h"
#include "process/util.h"
#include "process/wildcard.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace {

uint32_t site_now() { return static_cast<uint32_t>(time(nullptr) + zonecorr); }

// Our writers of the dupefile take turns on two lock files (where only root
// can hold them; the dupefile itself stays readable by the site's tools,
// and so lockable by anybody): "dupefile" for appends, deletions in place
// and the compaction's final step, "dupefile.compaction" for compactions
// and deletions. A compaction copies the file without the first one, so a
// deletion in place during the copy would be lost: deletions hold both
// (compaction first), while appends never wait for a compaction's copy.
// Under the first lock the file under the name stays the same one.
constexpr const char *kRecordLock = "dupefile";
constexpr const char *kCompactionLock = "dupefile.compaction";
// Our holders keep either lock for a second or so at most (a compaction's
// copy of a million records): a wait this long is a holder gone wrong.
constexpr long kDupeLockMs = 10000;

file_lock take_dupe_lock(const char *key) {
    file_lock lock(key, wait_within_alarm(kDupeLockMs));
    if (!lock.held() && !end_due()) error_log("the %s lock stayed busy: the dupefile is left as it is", key);
    return lock;
}

bool same_file(int fd, const std::string &path) {
    struct stat held, named;
    return fstat(fd, &held) == 0 && stat(path.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
           held.st_dev == named.st_dev;
}

bool write_full(int fd, const void *buf, size_t n) {
    const char *p = static_cast<const char *>(buf);
    while (n) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Copies the records [begin, end) of in that lie inside the window to out.
bool copy_live(int in, size_t begin, size_t end, uint32_t cutoff, int out) {
    std::vector<dupefile_rec> keep;
    bool whole = walk_records_forward<dupefile_rec>(in, begin, end, [&](size_t, const dupefile_rec& rec) {
        if (rec.time > cutoff) keep.push_back(rec);
        if (keep.size() < DF_CACHE_SIZE) return true;
        bool ok = write_full(out, keep.data(), keep.size() * sizeof(dupefile_rec));
        keep.clear();
        return ok;
    });
    return whole && write_full(out, keep.data(), keep.size() * sizeof(dupefile_rec));
}

} // namespace

// Keeps the records inside the window: deleted and expired names go, so the
// file stays about as long as the window. The bulk is copied without the
// record lock (at a million records that takes a good part of a second,
// and every upload's append waits for that lock); under it only what was
// appended since is copied and the new file put in place.
void compact_dupefile(uint32_t cutoff) {
    kv_log(1, "korvex.log", "DEBUG: compressing dupefile");
    std::string path = dupefile_path();
    std::string tmp = strprintf("%s.%d", path.c_str(), static_cast<int>(getpid()));
    std::string old = path + ".old";
    lock_hold quiet; // no reply goes out while the file is locked (outlives in)
    // One compaction at a time; another one running makes this one needless.
    file_lock compacting(kCompactionLock, 0);
    if (!compacting.held()) return;
    // Root for the files; the wait for the record lock runs without it,
    // where the end of the session is heard at once.
    std::optional<root_section> root(std::in_place);
    kv::unique_fd in(open_kept_file(path, O_RDWR, 0, "dupefile"));
    struct stat held;
    if (!in.ok() || fstat(in.get(), &held) != 0) return;
    kv::unique_fd out = open_kept_file(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0600, "dupefile");
    if (!out.ok()) return;
    // Removing a large file takes its time too: not under the lock.
    unlink(old.c_str());
    size_t copied = static_cast<size_t>(held.st_size) / sizeof(dupefile_rec);
    bool ok = copy_live(in.get(), 0, copied, cutoff, out.get());
    // Renaming over a file makes some file systems write the new file's
    // data out first (ext4's replace-by-rename rule): that is done here,
    // not under the lock.
    if (ok) (void)fdatasync(out.get());
    if (ok) {
        root.reset();
        file_lock records = take_dupe_lock(kRecordLock);
        root.emplace();
        if (!records.held() || !same_file(in.get(), path)) {
            unlink(tmp.c_str());
            return;
        }
        size_t now = fstat(in.get(), &held) == 0 ? static_cast<size_t>(held.st_size) / sizeof(dupefile_rec) : 0;
        if (now >= copied && copy_live(in.get(), copied, now, cutoff, out.get())) {
            fchmod(out.get(), held.st_mode & 07755);
            (void)!fchown(out.get(), held.st_uid, held.st_gid);
            // The name never goes missing: an append opening it meanwhile
            // would create a file of its own and lose its record.
            if (link(path.c_str(), old.c_str()) == 0 || errno == EEXIST) (void)!rename(tmp.c_str(), path.c_str());
        }
    }
    unlink(tmp.c_str());
}

namespace {

// add_dupe, and with `hit` the check again under the lock: -1 when the name
// is a dupe after all (*hit the record found), nothing added.
int append_dupe(const char *path, dupefile_rec *hit) {
    const char *name = last_component(path);
    dupe_window w;
    if (!dupe_settings(&w) || ignored_type(name) || !*name) return 0;

    std::minstd_rand rng(static_cast<unsigned>(time(nullptr)));
    dupefile_rec rec{};
    set_field(rec.name, std::string_view(name).substr(0, 254));
    rec.time = site_now();
    set_field(rec.uploader, field(uf.name));
    {
        lock_hold quiet; // no reply goes out while the file is locked
        file_lock records = take_dupe_lock(kRecordLock); // waited for without root
        if (!records.held()) return 0;
        root_section root;
        kv::unique_fd fd(open_kept_file(dupefile_path(), O_RDWR | O_APPEND | O_CREAT, 0644, "dupefile"));
        if (!fd.ok()) return 0;
        if (hit && dupechk_again(fd.get(), name, w.cutoff, w.nocase, hit)) return -1;
        bool whole = append_whole(fd.get(), {reinterpret_cast<const char *>(&rec), sizeof rec}, sizeof rec,
                                  "dupefile") >= 0;
        if (!whole) return 0;
    }
    if (rng() % 5000 < 5) compact_dupefile(w.cutoff);
    return 1;
}

} // namespace

int add_dupe(char *path) { return append_dupe(path, nullptr); }

int claim_dupe(const char *path, dupefile_rec *hit) { return append_dupe(path, hit); }

namespace {

// Removes the records of a name inside the window. From SITE UNDUPE the text
// is a glob; from a deletion or a failed upload it is a file name, which may
// hold glob characters of its own and must then remove only itself.
//
// Every upload waits for the dupefile lock, so the walk over the whole file
// runs without it; under the lock only the records appended since are
// walked and each hit is read again before it is cleared. A record found
// needs no other check: in place a record only ever loses its time. The
// compaction lock, held throughout, keeps the file under the name; one that
// another program put there is walked again under the lock.
void dupedel(const char *text, uint32_t cutoff, bool glob, std::vector<std::string> *removed) {
    auto wanted = [&](const dupefile_rec& rec) {
        if (rec.time == 0 || rec.time < cutoff || (!glob && rec.name[0] != text[0])) return false;
        if (!glob) return field_equals(rec.name, text);
        return match(std::string(field(rec.name)).c_str(), text) != 0;
    };
    std::vector<size_t> hits;
    auto collect = [&](size_t i, const dupefile_rec& rec) {
        if (wanted(rec)) hits.push_back(i);
        return true;
    };
    std::string path = dupefile_path();
    lock_hold quiet; // no reply goes out while the file is locked (outlives fd)
    // No compaction puts a new file under the name while this one holds it.
    // The locks are waited for without root, where the end of the session
    // is heard at once.
    file_lock compacting = take_dupe_lock(kCompactionLock);
    if (!compacting.held()) return;
    std::optional<root_section> root(std::in_place);
    kv::unique_fd fd(open_kept_file(path, O_RDWR, 0, "dupefile"));
    if (!fd.ok()) return;
    struct stat before;
    size_t walked = 0;
    if (fstat(fd.get(), &before) == 0) {
        walked = static_cast<size_t>(before.st_size) / sizeof(dupefile_rec);
        walk_records_forward<dupefile_rec>(fd.get(), 0, walked, collect);
    }
    root.reset();
    file_lock records = take_dupe_lock(kRecordLock);
    if (!records.held()) return;
    root.emplace();
    struct stat held;
    if (!same_file(fd.get(), path) || fstat(fd.get(), &held) != 0 ||
        held.st_size < static_cast<off_t>(walked * sizeof(dupefile_rec))) {
        // Another program of the site put a file of its own in place.
        fd = kv::unique_fd(open_kept_file(path, O_RDWR, 0, "dupefile"));
        if (!fd.ok()) return;
        hits.clear();
        walked = 0;
        if (fstat(fd.get(), &held) != 0) held.st_size = 0;
    }
    walk_records_forward<dupefile_rec>(fd.get(), walked, static_cast<size_t>(held.st_size) / sizeof(dupefile_rec),
                                       collect);
    for (size_t i : hits) {
        dupefile_rec rec;
        off_t at = static_cast<off_t>(i * sizeof rec);
        if (pread(fd.get(), &rec, sizeof rec, at) != static_cast<ssize_t>(sizeof rec) || !wanted(rec)) continue;
        rec.time = 0;
        (void)!pwrite(fd.get(), &rec, sizeof rec, at);
        if (removed) removed->emplace_back(field(rec.name));
    }
    drop_dupe_cache();
}

} // namespace

bool undupe(const char *name, bool glob, std::vector<std::string> *removed) {
    const char *last = last_component(name);
    dupe_window w;
    if (!dupe_settings(&w) || ignored_type(last)) return false;
    dupedel(last, w.cutoff, glob, removed);
    return true;
}

void dupelog(const char *dirpath) {
    root_section root;
    std::string line = mmddyy(site_now()) + " " + last_component(dirpath) + "\n";
    (void)append_to_file(dupelog_path(), line, 0, 0644, "dupelog");
}
