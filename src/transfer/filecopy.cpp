#include "transfer/filecopy.h"

#include "process/log.h"
#include "control/reply.h"
#include "process/signals.h"
#include "process/sys/unique_fd.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/sendfile.h>
#include <unistd.h>

long kvsendfile(int out_fd, int in_fd, off_t *offset, size_t count) {
    return static_cast<long>(::sendfile(out_fd, in_fd, offset, count));
}

namespace {

// Replies only for moves; a tree copy logs and stays silent.
struct copy_mode {
    bool quiet;
};

void fail_reply(copy_mode m, const char *text) {
    if (!m.quiet) perror_reply(550, text);
}

// Copies the open source into the open, empty destination. 0 or an errno.
int copy_contents(copy_mode m, int in, int out, off_t size) {
    off_t off = 0;
    while (off < size) {
        // One sendfile call moves at most about 2 GB: loop until done.
        long n = kvsendfile(out, in, &off, static_cast<size_t>(size - off));
        if (n < 0) {
            if (errno == EINTR) continue;
            if (off != 0) return errno;
            // sendfile can't do this pair of files: fall back to read/write.
            if (::lseek(in, 0, SEEK_SET) < 0 || ::lseek(out, 0, SEEK_SET) < 0) return errno;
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
        if (!m.quiet)
            reply(550, "filecopy with sendfile failed, written %lld, size should be %lld",
                  static_cast<long long>(off), static_cast<long long>(size));
        return EIO;
    }
    return 0;
}

int do_filecopy(copy_mode m, const char *src, const char *dst, const struct stat *st) {
    kv::unique_fd in(::open(src, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat ist;
    if (in.ok() && (::fstat(in.get(), &ist) != 0 || !S_ISREG(ist.st_mode))) {
        in.reset();
        errno = EINVAL; // only regular files are copied; a FIFO would hang us
    }
    if (!in.ok()) {
        fail_reply(m, "filecopy, read failed");
        if (m.quiet) kv_log(2, "error.log", "open(%s): %s", src, strerror(errno));
        return 0;
    }
    // O_EXCL: never write into a file that is already there.
    kv::unique_fd out(::open(dst, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!out.ok()) {
        fail_reply(m, "filecopy, write failed");
        if (m.quiet) kv_log(2, "error.log", "open(%s): %s", dst, strerror(errno));
        return 0;
    }
    int err = copy_contents(m, in.get(), out.get(), ist.st_size);
    if (err) {
        out.reset();
        ::unlink(dst); // no partial copy left behind
        if (m.quiet) kv_log(2, "error.log", "copy %s to %s: %s", src, dst, strerror(err));
        return 0;
    }
    // Mode and owner problems leave a good copy: report them as continuation
    // lines so the command still ends with its own single final reply.
    if (::fchmod(out.get(), st->st_mode & 07777) != 0 && !m.quiet)
        lreply(550, "CHMOD failed!!: %s.", strerror(errno));
    int rc;
    {
        root_section root;
        rc = ::fchown(out.get(), st->st_uid, st->st_gid);
    }
    if (rc != 0 && !m.quiet) lreply(550, "CHOWN failed!!: %s.", strerror(errno));
    return 1;
}

// Recreates the link `src` as `dst` with the same target.
int copy_link(copy_mode m, const char *src, const char *dst, const struct stat *st) {
    std::string target(static_cast<size_t>(st->st_size > 0 ? st->st_size : 4095) + 1, '\0');
    ssize_t n = ::readlink(src, target.data(), target.size());
    if (n < 0 || static_cast<size_t>(n) >= target.size() || ::symlink(target.substr(0, n).c_str(), dst) != 0) {
        if (!m.quiet) reply(550, "error with symlink(%s) : %s", dst, strerror(errno));
        kv_log(2, "error.log", "symlink(%s): %s", dst, strerror(errno));
        return 0;
    }
    {
        root_section root;
        (void)::lchown(dst, st->st_uid, st->st_gid);
    }
    return 1;
}

int remove_entry(copy_mode m, const char *path) {
    if (::unlink(path) == 0) return 1;
    if (!m.quiet) reply(550, "error with unlink(%s) : %s", path, strerror(errno));
    kv_log(2, "error.log", "unlink(%s): %s", path, strerror(errno));
    return 0;
}

int tree(copy_mode m, bool move, const char *src, const char *dst);

// One entry of a tree: a directory recurses, a link is recreated, anything
// else is copied; a move then removes the source entry. 1 done, 0 failed,
// -1 the entry's status could not be read.
int entry(copy_mode m, bool move, const char *src, const char *dst) {
    struct stat st;
    if (::lstat(src, &st) != 0) {
        if (!m.quiet) reply(550, "error with stat(%s) : %s", src, strerror(errno));
        kv_log(2, "error.log", move ? "stat(%s): %s" : "kvcopy() stat(%s): %s", src, strerror(errno));
        return -1;
    }
    if (S_ISDIR(st.st_mode)) return tree(m, move, src, dst);
    int ok = S_ISLNK(st.st_mode) ? copy_link(m, src, dst, &st) : do_filecopy(m, src, dst, &st);
    if (!ok) return 0;
    return move ? remove_entry(m, src) : 1;
}

int tree(copy_mode m, bool move, const char *src, const char *dst) {
    struct stat sst, dst_st;
    if (::lstat(src, &sst) != 0) return 0;
    if (::lstat(dst, &dst_st) != 0) {
        if (::mkdir(dst, sst.st_mode & 07777) != 0) {
            if (!m.quiet) perror_reply(550, "kvrename, failed creating the new dir");
            else kv_log(2, "error.log", "mkdir(%s): %s", dst, strerror(errno));
            return 0;
        }
        int rc;
        {
            root_section root;
            rc = ::chown(dst, sst.st_uid, sst.st_gid);
        }
        if (rc != 0 && !m.quiet) lreply(550, "CHOWN on dest dir failed!! (%s)", strerror(errno));
    } else if (!S_ISDIR(dst_st.st_mode)) {
        if (!m.quiet) reply(550, "The destination %s already exists but isn't a directory.", dst);
        else kv_log(2, "error.log", "%s already exists but isn't a directory", dst);
        return 0;
    }
    std::unique_ptr<DIR, int (*)(DIR *)> dir(::opendir(src), ::closedir);
    if (!dir) {
        if (!m.quiet) reply(550, "error with opendir(%s) : %s", src, strerror(errno));
        kv_log(2, "error.log", "opendir(%s): %s", src, strerror(errno));
        return 0;
    }
    while (struct dirent *d = ::readdir(dir.get())) {
        if (!strcmp(d->d_name, ".") || !strcmp(d->d_name, "..")) continue;
        std::string child = std::string(src) + "/" + d->d_name;
        std::string target = std::string(dst) + "/" + d->d_name;
        // A copy keeps going past a failing entry unless it cannot even be
        // looked at; a move stops at the first failure.
        int r = entry(m, move, child.c_str(), target.c_str());
        if (r < 0 || (r == 0 && move)) return 0;
    }
    dir.reset();
    if (!move) return 1;
    int rc;
    {
        root_section root;
        rc = ::rmdir(src);
    }
    if (rc != 0) {
        if (!m.quiet) reply(550, "error with unlink(%s) : %s", src, strerror(errno));
        kv_log(2, "error.log", "unlink(%s): %s", src, strerror(errno));
        return 0;
    }
    return 1;
}

} // namespace

int filecopy(const char *src, const char *dst, const struct stat *st) {
    return do_filecopy(copy_mode{false}, src, dst, st);
}

int kvrename(const char *src, const char *dst) {
    struct stat st;
    if (::lstat(src, &st) != 0) {
        perror_reply(550, "kvrename, stat failed");
        return 0;
    }
    return entry(copy_mode{false}, true, src, dst) > 0;
}

int kvcopy(const char *src, const char *dst) {
    struct stat st;
    if (::lstat(src, &st) != 0) {
        kv_log(2, "error.log", "kvcopy() stat(%s): %s", src, strerror(errno));
        return 0;
    }
    return entry(copy_mode{true}, false, src, dst) > 0;
}
