// The dupefile: appends, deletions in place and the occasional compaction,
// serialised across sessions by an fcntl write lock on the whole file.
#include "db/dupefile.h"
#include "db/dupe.h"
#include "db/recordfile.h"

#include "process/config.h"
#include "process/globals.h"
#include "process/log.h"
#include "process/signals.h"
#include "process/sys/unique_fd.h"
#include "process/util.h"
#include "process/wildcard.h"
#include "accounts/userrec.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int32_t site_now() { return static_cast<int32_t>(time(nullptr) + zonecorr); }

void lock_dupefile(int fd) {
    struct flock fl{};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    while (fcntl(fd, F_SETLKW, &fl) == -1 && errno == EINTR) {
    }
}

void unlock_dupefile(int fd) {
    struct flock fl{};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    fcntl(fd, F_SETLK, &fl);
}

// Opens the dupefile and takes its lock. A compaction in another session
// renames a new file into place while we wait for the lock; writing to the
// file we opened would then lose the record, so open again until the locked
// file is the one under the name.
kv::unique_fd open_locked(int flags) {
    std::string path = dupefile_path();
    for (int attempt = 0; attempt < 10; ++attempt) {
        kv::unique_fd fd(open(path.c_str(), flags | O_CLOEXEC, 0644));
        if (!fd.ok()) return fd;
        lock_dupefile(fd.get());
        struct stat held, named;
        if (fstat(fd.get(), &held) == 0 && stat(path.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
            held.st_dev == named.st_dev)
            return fd;
        unlock_dupefile(fd.get());
    }
    return kv::unique_fd();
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

} // namespace

// Keeps the records inside the window: deleted and expired names go, so the
// file stays about as long as the window.
void compact_dupefile(int32_t cutoff) {
    kv_log(1, "korvex.log", "DEBUG: compressing dupefile");
    std::string path = dupefile_path();
    std::string tmp = strprintf("%s.%d", path.c_str(), static_cast<int>(getpid()));
    std::string old = path + ".old";
    kv::unique_fd in = open_locked(O_RDWR);
    if (!in.ok()) return;
    kv::unique_fd out(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!out.ok()) {
        unlock_dupefile(in.get());
        return;
    }
    std::vector<dupefile_rec> buf(DF_CACHE_SIZE);
    bool ok = true;
    for (;;) {
        ssize_t n = read(in.get(), buf.data(), buf.size() * sizeof(dupefile_rec));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        size_t count = static_cast<size_t>(n) / sizeof(dupefile_rec);
        for (size_t i = 0; i < count && ok; ++i)
            if (buf[i].time > cutoff) ok = write_full(out.get(), &buf[i], sizeof buf[i]);
        // A short read in the middle of a record: step back so the record
        // is read whole next time.
        size_t rest = static_cast<size_t>(n) % sizeof(dupefile_rec);
        if (rest) lseek(in.get(), -static_cast<off_t>(rest), SEEK_CUR);
        if (!ok || count == 0) break;
    }
    struct stat st;
    if (ok && fstat(in.get(), &st) == 0) {
        fchmod(out.get(), st.st_mode & 07777);
        (void)!fchown(out.get(), st.st_uid, st.st_gid);
        unlink(old.c_str());
        // Without the second rename the records live only in the new file.
        if (rename(path.c_str(), old.c_str()) == 0 && rename(tmp.c_str(), path.c_str()) != 0)
            rename(old.c_str(), path.c_str());
    }
    unlink(tmp.c_str());
    unlock_dupefile(in.get());
}

namespace {

// add_dupe, and with `hit` the check again under the lock: -1 when the name
// is a dupe after all (*hit the record found), nothing added.
int append_dupe(const char *path, dupefile_rec *hit) {
    const char *name = last_component(path);
    dupe_window w;
    if (!dupe_settings(&w) || ignored_type(name) || !*name) return 0;

    std::minstd_rand rng(static_cast<unsigned>(time(nullptr)));
    root_section root;
    dupefile_rec rec{};
    set_field(rec.name, std::string_view(name).substr(0, 254));
    rec.time = site_now();
    set_field(rec.uploader, field(uf.name));
    {
        kv::unique_fd fd = open_locked(O_RDWR | O_APPEND | O_CREAT);
        if (!fd.ok()) return 0;
        if (hit && dupechk_again(fd.get(), name, w.cutoff, w.nocase, hit)) {
            unlock_dupefile(fd.get());
            return -1;
        }
        bool whole = cut_torn_tail(fd.get(), sizeof rec, "dupefile");
        if (whole) (void)write_full(fd.get(), &rec, sizeof rec);
        unlock_dupefile(fd.get());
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
// needs no other check: in place a record only ever loses its time. When a
// compaction put a new file under the name meanwhile, the walk is made
// again under the lock.
void dupedel(const char *text, int32_t cutoff, bool glob, std::vector<std::string> *removed) {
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
    root_section root;
    std::string path = dupefile_path();
    kv::unique_fd fd(open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd.ok()) return;
    struct stat before;
    size_t walked = 0;
    if (fstat(fd.get(), &before) == 0) {
        walked = static_cast<size_t>(before.st_size) / sizeof(dupefile_rec);
        walk_records_forward<dupefile_rec>(fd.get(), 0, walked, collect);
    }
    lock_dupefile(fd.get());
    struct stat held, named;
    if (fstat(fd.get(), &held) != 0 || stat(path.c_str(), &named) != 0 || held.st_ino != named.st_ino ||
        held.st_dev != named.st_dev || held.st_size < static_cast<off_t>(walked * sizeof(dupefile_rec))) {
        unlock_dupefile(fd.get());
        fd = open_locked(O_RDWR);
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
    unlock_dupefile(fd.get());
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
    kv::unique_fd fd(open(dupelog_path().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (fd.ok()) (void)write_full(fd.get(), line.data(), line.size());
}
