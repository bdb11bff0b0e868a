// SIZE and MDTM: size and modification time of a file inside the home.
#include "files/filestat.h"

#include "accounts/membership.h"
#include "process/globals.h"
#include "process/realpath.h"
#include "process/strnames.h"
#include "wire/reply.h"

#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The client path resolved inside the home; false after a refusal. The
// same confinement as a download: a private path or a link leading out of
// the home is refused before anything about the file is looked at, so the
// answer tells nothing of what is there.
static bool resolve(const char *path, char *real) {
    kv_real_path(path, real, 1);
    if (check_gpath(real) && check_home(real)) return true;
    stringreply(553, str::path_permission_denied, 0, path);
    commandret = 1;
    return false;
}

// Bytes as sent in ASCII type: every line feed goes out as two bytes.
static bool ascii_size(int fd, long long *size) {
    char buf[65536];
    long long n = 0;
    ssize_t r;
    while ((r = read(fd, buf, sizeof buf)) > 0) {
        n += r;
        for (ssize_t i = 0; i < r; ++i)
            if (buf[i] == '\n') ++n;
    }
    *size = n;
    return r == 0;
}

void sizecmd(const char *path) {
    char real[KV_PATH_MAX];
    if (!resolve(path, real)) return;
    struct stat st;
    if (type == TYPE_A) {
        int fd = open(real, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
            perror_reply(550, path);
            commandret = 1;
            return;
        }
        long long size;
        bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ascii_size(fd, &size);
        close(fd);
        if (ok) {
            reply(213, "%lld", size);
            return;
        }
    } else if (type == TYPE_I || type == TYPE_L) {
        if (stat(real, &st) == 0 && S_ISREG(st.st_mode)) {
            reply(213, "%llu", static_cast<unsigned long long>(st.st_size));
            return;
        }
    } else {
        reply(504, "SIZE not implemented for Type %c.", "?AEIL"[type >= 0 && type <= 4 ? type : 0]);
        commandret = 1;
        return;
    }
    stringreply(550, str::not_plain_file, 0, path);
    commandret = 1;
}

void mdtmcmd(const char *path) {
    char real[KV_PATH_MAX];
    if (!resolve(path, real)) return;
    struct stat st;
    if (stat(real, &st) != 0) {
        perror_reply(550, path);
        commandret = 1;
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        stringreply(550, str::not_plain_file, 0, path);
        commandret = 1;
        return;
    }
    struct tm t;
    gmtime_r(&st.st_mtime, &t);
    reply(213, "%04d%02d%02d%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
          t.tm_min, t.tm_sec);
}
