#include "transfer/filecopy.h"

#include "accounts/price.h"
#include "process/log.h"
#include "process/signals.h"
#include "process/sys/unique_fd.h"
#include "process/util.h"
#include "session/upload_claim.h"
#include "texts/display.h"
#include "wire/reply.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <sys/sendfile.h>
#include <unistd.h>
#include <vector>

long kvsendfile(int out_fd, int in_fd, off_t *offset, size_t count) {
    return static_cast<long>(::sendfile(out_fd, in_fd, offset, count));
}

namespace {

// How a copy reports trouble. A plain file copy replies itself; a tree copy
// (kvcopy) only logs; a move collects the first reason and answers once,
// after it has taken back what it copied.
struct copy_mode {
    bool quiet = false;
    std::string *why = nullptr;
};

void fail_text(copy_mode m, const std::string& text) {
    if (m.why) {
        if (m.why->empty()) *m.why = text;
    } else if (!m.quiet) {
        reply(550, "%s", text.c_str());
    }
}

void fail_reply(copy_mode m, const char *text) { fail_text(m, strprintf("%s: %s.", text, strerror(errno))); }

// A problem that leaves a good copy: a continuation line of the reply that
// ends the command.
void note(copy_mode m, const std::string& text) {
    if (m.quiet) return;
    if (m.why) lreply_deferred("%s", text.c_str());
    else lreply(550, "%s", text.c_str());
}

// Copies the open source into the open, empty destination. 0 or an errno.
int copy_contents(copy_mode m, int in, int out, off_t size) {
    off_t off = 0;
    while (off < size) {
        // One sendfile call moves at most about 2 GB: loop until done.
        long n = kvsendfile(out, in, &off, static_cast<size_t>(size - off));
        if (n < 0) {
            if (errno == EINTR) continue;
            if (off != 0) {
                // Part of the file is across already (a full disk, say).
                int e = errno;
                fail_reply(m, "filecopy, short write");
                return e;
            }
            // sendfile can't do this pair of files: fall back to read/write.
            if (::lseek(in, 0, SEEK_SET) < 0 || ::lseek(out, 0, SEEK_SET) < 0) {
                int e = errno;
                fail_reply(m, "filecopy, error reading");
                return e;
            }
            char buf[8192];
            for (;;) {
                ssize_t r = ::read(in, buf, sizeof buf);
                if (r < 0 && errno == EINTR) continue;
                if (r < 0) {
                    int e = errno;
                    fail_reply(m, "filecopy, error reading");
                    return e ? e : EIO;
                }
                if (r == 0) return 0;
                ssize_t w = ::write(out, buf, static_cast<size_t>(r));
                if (w != r) {
                    if (w >= 0) errno = ENOSPC;
                    int e = errno;
                    fail_reply(m, "filecopy, short write");
                    return e;
                }
            }
        }
        if (n == 0) break; // the source shrank under us
    }
    if (off != size) {
        fail_text(m, strprintf("filecopy with sendfile failed, written %lld, size should be %lld",
                               static_cast<long long>(off), static_cast<long long>(size)));
        return EIO;
    }
    return 0;
}

// *seen: the source as it was when its copy began.
int do_filecopy(copy_mode m, const char *src, const char *dst, const struct stat *st, struct stat *seen = nullptr) {
    kv::unique_fd in(::open(src, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat ist;
    if (in.ok() && (::fstat(in.get(), &ist) != 0 || !S_ISREG(ist.st_mode))) {
        in.reset();
        errno = EINVAL; // only regular files are copied; a FIFO would hang us
    }
    if (!in.ok()) {
        fail_reply(m, "filecopy, read failed");
        if (m.quiet) error_log("open(%s): %s", src, strerror(errno));
        return 0;
    }
    // O_EXCL: never write into a file that is already there.
    kv::unique_fd out(::open(dst, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!out.ok()) {
        fail_reply(m, "filecopy, write failed");
        if (m.quiet) error_log("open(%s): %s", dst, strerror(errno));
        return 0;
    }
    if (seen) *seen = ist;
    int err = copy_contents(m, in.get(), out.get(), ist.st_size);
    if (err) {
        out.reset();
        unlink_paid(AT_FDCWD, dst); // no partial copy left behind
        if (m.quiet) error_log("copy %s to %s: %s", src, dst, strerror(err));
        return 0;
    }
    // Mode and owner problems leave a good copy: report them as continuation
    // lines so the command still ends with its own single final reply.
    if (::fchmod(out.get(), st->st_mode & 07777) != 0) note(m, strprintf("CHMOD failed!!: %s.", strerror(errno)));
    int rc;
    {
        root_section root;
        rc = ::fchown(out.get(), st->st_uid, st->st_gid);
    }
    if (rc != 0) note(m, strprintf("CHOWN failed!!: %s.", strerror(errno)));
    // What the source was paid goes with it, to the copy as its owner's: a
    // copy that could not say so would count as paid whole.
    if (int e = copy_paid_marks(in.get(), out.get())) {
        out.reset();
        unlink_paid(AT_FDCWD, dst);
        errno = e;
        fail_reply(m, "filecopy, write failed");
        error_log("Err: what %s was paid could not be recorded for its copy %s: %s", src, dst, strerror(e));
        return 0;
    }
    return 1;
}

// Recreates the link `src` as `dst` with the same target.
int copy_link(copy_mode m, const char *src, const char *dst, const struct stat *st) {
    std::string target(static_cast<size_t>(st->st_size > 0 ? st->st_size : 4095) + 1, '\0');
    ssize_t n = ::readlink(src, target.data(), target.size());
    if (n < 0 || static_cast<size_t>(n) >= target.size() || ::symlink(target.substr(0, n).c_str(), dst) != 0) {
        fail_text(m, strprintf("error with symlink(%s) : %s", dst, strerror(errno)));
        error_log("symlink(%s): %s", dst, strerror(errno));
        return 0;
    }
    {
        root_section root;
        (void)::lchown(dst, st->st_uid, st->st_gid);
    }
    return 1;
}

// What a copy for a move made, so that a failed move takes exactly that
// back, and the modes and owners its directories get once all is across
// (a directory keeps mode 0700 and our ownership while it is filled, so
// that it can be filled, and emptied again, whatever mode it will have).
struct move_copy {
    std::vector<std::string> created; // in creation order
    struct dir_meta {
        std::string path;
        struct stat st;
    };
    std::vector<dir_meta> dirs;
    // Every source entry the copy took, a directory ahead of its entries,
    // as it was when its copy began: only these may go, and only unchanged.
    struct taken {
        std::string src, dst;
        struct stat seen;
    };
    std::vector<taken> sources;
    // What stays at the source, and why.
    std::vector<std::pair<std::string, std::string>> stayed;
};

// A copy of one directory; `mc` is set for a move, which stops at the first
// failure, while a tree copy goes on past a failing entry unless it cannot
// even be looked at.
int copy_tree(copy_mode m, const char *src, const char *dst, move_copy *mc);

// Whether the user may remove the file `path` (status `st`) once it is
// copied: a move refuses up front what it could not finish, rather than
// leave the source half removed.
bool removable(const char *path, const struct stat& st) {
    std::string parent = path;
    size_t slash = parent.rfind('/');
    parent = slash == std::string::npos ? "." : slash == 0 ? "/" : parent.substr(0, slash);
    struct stat pst;
    if (::lstat(parent.c_str(), &pst) != 0 || ::faccessat(AT_FDCWD, parent.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return false;
    uid_t me = ::geteuid();
    if ((pst.st_mode & S_ISVTX) && st.st_uid != me && pst.st_uid != me) {
        errno = EPERM;
        return false;
    }
    return true;
}

// Copies one entry: a directory recurses, a link is recreated, anything
// else is copied. 1 done, 0 failed, -1 its status could not be read.
int copy_entry(copy_mode m, const char *src, const char *dst, move_copy *mc) {
    struct stat st;
    if (::lstat(src, &st) != 0) {
        fail_text(m, strprintf("error with stat(%s) : %s", src, strerror(errno)));
        error_log(mc ? "stat(%s): %s" : "kvcopy() stat(%s): %s", src, strerror(errno));
        return -1;
    }
    if (mc && !S_ISDIR(st.st_mode) && !removable(src, st)) {
        fail_text(m, strprintf("error with unlink(%s) : %s", src, strerror(errno)));
        error_log("unlink(%s): %s", src, strerror(errno));
        return 0;
    }
    if (S_ISDIR(st.st_mode)) return copy_tree(m, src, dst, mc);
    // A file another session is receiving is not the user's to move yet.
    if (mc && S_ISREG(st.st_mode) && upload_running_at(src)) {
        mc->stayed.emplace_back(src, "being uploaded");
        return 1;
    }
    struct stat seen = st;
    int ok = S_ISLNK(st.st_mode) ? copy_link(m, src, dst, &st) : do_filecopy(m, src, dst, &st, &seen);
    if (ok && mc) {
        mc->created.push_back(dst);
        mc->sources.push_back({src, dst, seen});
    }
    return ok;
}

int copy_tree(copy_mode m, const char *src, const char *dst, move_copy *mc) {
    struct stat sst, dst_st;
    if (::lstat(src, &sst) != 0) return 0;
    if (::lstat(dst, &dst_st) != 0) {
        if (::mkdir(dst, mc ? 0700 : sst.st_mode & 07777) != 0) {
            fail_reply(m, "kvrename, failed creating the new dir");
            if (m.quiet) error_log("mkdir(%s): %s", dst, strerror(errno));
            return 0;
        }
        if (mc) {
            mc->created.push_back(dst);
            mc->dirs.push_back({dst, sst});
            mc->sources.push_back({src, dst, sst});
        } else {
            int rc;
            {
                root_section root;
                rc = ::chown(dst, sst.st_uid, sst.st_gid);
            }
            if (rc != 0) note(m, strprintf("CHOWN on dest dir failed!! (%s)", strerror(errno)));
        }
    } else if (!S_ISDIR(dst_st.st_mode)) {
        if (m.quiet) error_log("%s already exists but isn't a directory", dst);
        else fail_text(m, strprintf("The destination %s already exists but isn't a directory.", dst));
        return 0;
    }
    std::unique_ptr<DIR, int (*)(DIR *)> dir(::opendir(src), ::closedir);
    if (!dir) {
        fail_text(m, strprintf("error with opendir(%s) : %s", src, strerror(errno)));
        error_log("opendir(%s): %s", src, strerror(errno));
        return 0;
    }
    while (struct dirent *d = ::readdir(dir.get())) {
        if (!strcmp(d->d_name, ".") || !strcmp(d->d_name, "..")) continue;
        std::string child = std::string(src) + "/" + d->d_name;
        std::string target = std::string(dst) + "/" + d->d_name;
        int r = copy_entry(m, child.c_str(), target.c_str(), mc);
        if (r < 0 || (r == 0 && mc)) return 0;
    }
    return 1;
}

// Takes back what a failed move copied, newest first.
void undo_copy(const move_copy& mc) {
    for (auto it = mc.created.rbegin(); it != mc.created.rend(); ++it) {
        struct stat st;
        if (::lstat(it->c_str(), &st) != 0) continue;
        if ((S_ISDIR(st.st_mode) ? ::rmdir(it->c_str()) : unlink_paid(AT_FDCWD, it->c_str())) != 0)
            error_log("could not remove %s of a failed move: %s", it->c_str(), strerror(errno));
    }
}

// Gives the copied directories their modes and owners, deepest first.
void finish_dirs(copy_mode m, const move_copy& mc) {
    for (auto it = mc.dirs.rbegin(); it != mc.dirs.rend(); ++it) {
        int rc;
        {
            root_section root;
            rc = ::chown(it->path.c_str(), it->st.st_uid, it->st.st_gid);
        }
        if (rc != 0) note(m, strprintf("CHOWN on dest dir failed!! (%s)", strerror(errno)));
        if (::chmod(it->path.c_str(), it->st.st_mode & 07777) != 0) {
            // Not ours any more after the chown: root gives the mode.
            root_section root;
            (void)::chmod(it->path.c_str(), it->st.st_mode & 07777);
        }
    }
}

bool unchanged(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Removes, once the copy is complete, exactly the source entries it took
// and only as they were when they were copied; never by walking the source
// again, which would take what arrived meanwhile. Files and links go as
// the user, directories as root (as the move has always done). What stays
// is noted in mc.stayed; a file that stays takes its copy back, so that it
// is not left in two versions, and so does one that went from the source
// meanwhile, which another session deleted or moved. The regular files
// that moved are added to `moved`.
void remove_sources(move_copy& mc, std::vector<moved_upload>& moved) {
    std::set<std::string> taken;
    for (const auto& t : mc.sources) taken.insert(t.src);
    for (const auto& s : mc.stayed) taken.insert(s.first);
    for (auto it = mc.sources.rbegin(); it != mc.sources.rend(); ++it) {
        const char *src = it->src.c_str();
        if (S_ISDIR(it->seen.st_mode)) {
            int rc, err;
            {
                root_section root;
                rc = ::rmdir(src);
                err = errno;
            }
            if (rc == 0) continue;
            if (err != ENOTEMPTY && err != EEXIST) {
                mc.stayed.emplace_back(src, strerror(err));
                continue;
            }
            // Entries that came in after the copy began.
            std::unique_ptr<DIR, int (*)(DIR *)> dir(::opendir(src), ::closedir);
            while (struct dirent *d = dir ? ::readdir(dir.get()) : nullptr) {
                std::string child = it->src + "/" + d->d_name;
                if (strcmp(d->d_name, ".") && strcmp(d->d_name, "..") && !taken.count(child))
                    mc.stayed.emplace_back(child, "arrived during the move");
            }
            continue;
        }
        struct stat now;
        if (::lstat(src, &now) != 0) {
            if (errno != ENOENT) mc.stayed.emplace_back(src, strerror(errno));
            else if (unlink_paid(AT_FDCWD, it->dst.c_str()) != 0 && errno != ENOENT)
                error_log("could not remove %s, whose source went during the move: %s", it->dst.c_str(),
                          strerror(errno));
            continue;
        }
        const char *why = !unchanged(now, it->seen) ? "changed during the move" : nullptr;
        // Asked while the source is there: its copy may be gone by the time
        // the move is priced.
        std::optional<paid_mark> paid;
        if (!why && S_ISREG(it->seen.st_mode)) paid = paid_mark_of(src, it->seen);
        if (!why) {
            // An upload may have claimed the file since it was copied.
            if (unlink_unless_uploading(src, &now) == 0) {
                if (S_ISREG(it->seen.st_mode)) moved.push_back({it->src, it->dst, it->seen, paid});
                continue;
            }
            why = errno == EBUSY ? "being uploaded" : strerror(errno);
            if (errno != EBUSY) error_log("unlink(%s): %s", src, why);
        }
        mc.stayed.emplace_back(src, why);
        if (unlink_paid(AT_FDCWD, it->dst.c_str()) != 0)
            error_log("could not remove %s of an incomplete move: %s", it->dst.c_str(), strerror(errno));
    }
}

// The reply of a move that left entries at the source: each one named
// (the first few), then the count.
void reply_stayed(const move_copy& mc, const char *src) {
    constexpr size_t kNamed = 10;
    for (size_t i = 0; i < mc.stayed.size() && i < kNamed; ++i)
        lreply(550, "Left at the source: %s (%s)", home_relative(mc.stayed[i].first.c_str()).c_str(),
               mc.stayed[i].second.c_str());
    if (mc.stayed.size() > kNamed) lreply(550, "... and %zu more.", mc.stayed.size() - kNamed);
    std::string from = home_relative(src);
    if (from.empty()) from.assign(1, '/');
    struct stat st;
    if (::lstat(src, &st) == 0 && !S_ISDIR(st.st_mode))
        reply(550, "The move was incomplete: %s stayed where it was.", from.c_str());
    else
        reply(550, "The move was incomplete: %zu %s stayed in %s.", mc.stayed.size(),
              mc.stayed.size() == 1 ? "entry" : "entries", from.c_str());
}

} // namespace

int filecopy(const char *src, const char *dst, const struct stat *st) {
    return do_filecopy(copy_mode{}, src, dst, st);
}

int kvrename(const char *src, const char *dst, const std::function<void(const std::vector<moved_upload>&)>& moved) {
    struct stat st;
    if (::lstat(src, &st) != 0) {
        perror_reply(550, "kvrename, stat failed");
        return 0;
    }
    // Copy all first; only a complete copy lets the source go. A failure
    // takes the copy back and leaves the source whole.
    std::string why;
    move_copy mc;
    copy_mode m{false, &why};
    if (copy_entry(m, src, dst, &mc) <= 0) {
        undo_copy(mc);
        reply(550, "%s", why.empty() ? "kvrename failed." : why.c_str());
        return 0;
    }
    finish_dirs(m, mc);
    std::vector<moved_upload> files;
    remove_sources(mc, files);
    if (moved) moved(files);
    if (mc.stayed.empty()) return 1;
    reply_stayed(mc, src);
    return 0;
}

int kvcopy(const char *src, const char *dst) {
    struct stat st;
    if (::lstat(src, &st) != 0) {
        error_log("kvcopy() stat(%s): %s", src, strerror(errno));
        return 0;
    }
    return copy_entry(copy_mode{true, nullptr}, src, dst, nullptr) > 0;
}
