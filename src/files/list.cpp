// LIST, NLST and STAT of a path: the glob turns the argument into names, the
// lister or the bare-name loop below writes them to the data connection (or,
// for STAT, inside a 213 reply on the control connection).
#include "files/list.h"

#include "accounts/membership.h"
#include "db/online_shm.h"
#include "files/glob.h"
#include "files/ls.h"
#include "files/lsfields.h"
#include "process/globals.h"
#include "process/realpath.h"
#include "process/signals.h"
#include "process/strnames.h"
#include "session/online.h"
#include "transfer/dataconn.h"
#include "transfer/oob.h"
#include "transfer/xferlog.h"
#include "wire/reply.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// One listing's data connection; closes it (or the passive socket still
// waiting for it) and clears the transfer state however the command ends.
class listing_conn {
public:
    ~listing_conn() {
        // Whatever an aborted or failed listing left unsent must not open
        // the next one.
        ascii_sendoffset = 0;
        if (fd_ >= 0) {
            dataconn_close(fd_);
        } else if (pdata >= 0) {
            close(pdata);
            pdata = -1;
        }
        xfer.transflag = xfer_idle;
        ls_poll_control = 0;
        ls_fd = 1;
    }
    // Opens the connection on first use; false after dataconn has replied.
    bool open(const char *what) {
        if (fd_ >= 0) return true;
        fd_ = dataconn(what, -1, "w", -1);
        if (fd_ < 0) return false;
        // Non-blocking: a client that stops reading leaves the listing in
        // a wait with a deadline that hears ABOR and the end, never in the
        // kernel's send.
        fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
        xfer.transflag = xfer_listing;
        xfer.aborted = 0;
        ls_fd = fd_;
        ls_poll_control = 1;
        return true;
    }
    bool is_open() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Options ("-la") and the path after them. A glob applies to the path only:
// "LIST -l *.nfo" lists the matching files with those options.
struct split_arg {
    std::string options;
    std::string path;
};

split_arg split(const char *arg) {
    if (arg[0] != '-') return {"", arg};
    const char *blank = strchr(arg, ' ');
    if (!blank) return {arg, ""};
    return {std::string(arg, static_cast<size_t>(blank - arg)), blank + 1};
}

// The lister's argument for one name; a name that begins with "-" must not
// be read as options.
std::string ls_argument(const std::string& options, const std::string& name) {
    std::string n = name.empty() || name[0] != '-' ? name : "./" + name;
    if (options.empty()) return n;
    return n.empty() ? options : options + " " + n;
}

void write_failed() {
    ls_write_errno = errno;
    ls_write_failed = 1;
}

void finish() {
    // An ABOR answered in a write's wait: the command has had its reply.
    if (xfer.aborted) {
        ascii_sendoffset = 0;
        commandret = 1;
        return;
    }
    long had = static_cast<long>(ascii_sendoffset);
    long r = flush_write_buffer(ascii_sendbuffer, &ascii_sendoffset, ls_fd);
    if (had > 0 && r != had && !ls_write_failed) write_failed();
    if (ls_write_failed) {
        errno = ls_write_errno ? ls_write_errno : EPIPE;
        perror_reply(550, "Data connection");
        commandret = 1;
        return;
    }
    if (online_rec *slot = my_slot()) slot->bytes_xfer = static_cast<uint64_t>(xfer.byte_count);
    show_stats(0);
}

// Bare names of NLST without options. `answered`: the command has had its
// final reply (a refusal, or ABOR) and nothing more is to be sent.
enum class nlst_end { done, answered };

nlst_end nlst_names(listing_conn& conn, const std::vector<std::string>& names, bool globbed, bool *sent) {
    const char *eol = type == TYPE_A ? "\r" : "";
    size_t lines = 0;
    bool aborted = false;
    // false: the data connection could not be opened (dataconn replied), or
    // ABOR was answered.
    auto send_line = [&](const std::string& line) -> bool {
        if (!conn.open("file listing")) return false;
        long n = ascii_buffered_printf(ls_fd, "%s%s\n", line.c_str(), eol);
        if (n < 0) write_failed();
        else xfer.byte_count += n;
        *sent = true;
        if (++lines % 256 == 0 && check_for_cmd()) aborted = true;
        return !aborted;
    };
    for (const std::string& name : names) {
        if (ls_write_failed) break;
        char real[KV_PATH_MAX];
        restrict_home(name.c_str(), real);
        struct stat st;
        if (stat(real, &st) != 0) {
            perror_reply(550, name.c_str());
            return nlst_end::answered;
        }
        if (S_ISREG(st.st_mode)) {
            // Private paths and hidden names stay out of reach of a glob too.
            std::string base = name.substr(name.rfind('/') + 1);
            if (!check_gpath(real) || !check_lfile(base.c_str(), real)) continue;
            if (!send_line(name)) return nlst_end::answered;
            continue;
        }
        if (!S_ISDIR(st.st_mode)) continue;
        DIR *dir = opendir(real);
        if (!dir) continue;
        std::vector<std::string> entries;
        while (struct dirent *e = readdir(dir))
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) entries.emplace_back(e->d_name);
        closedir(dir);
        for (const std::string& e : entries) {
            if (ls_write_failed) break;
            std::string path = attach(real, e);
            if (path.size() > KV_PATH_MAX - 1) continue;
            if (!check_gpath(path.c_str()) || !check_lfile(e.c_str(), path.c_str())) continue;
            if (globbed && (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))) continue;
            std::string line = attach(name, e);
            if (line.compare(0, 2, "./") == 0) line.erase(0, 2);
            if (!send_line(line)) return nlst_end::answered;
        }
        if (conn.is_open() && check_for_cmd()) return nlst_end::answered;
    }
    return nlst_end::done;
}

} // namespace

void list(const char *arg, int nlst) {
    int stars = 0;
    for (const char *p = arg; *p; ++p) stars += *p == '*';
    if (maxstars && stars > maxstars) {
        stringreply(550, str::too_many_wildcards, 0, stars);
        commandret = 1;
        return;
    }
    split_arg parts = split(arg);
    std::vector<std::string> names;
    bool globbed = strpbrk(parts.path.c_str(), "~{[*?") != nullptr;
    if (globbed) {
        auto found = ftpglob(parts.path.c_str());
        if (globerr) {
            reply(550, "%s", globerr);
            commandret = 1;
            return;
        }
        if (!found) {
            errno = ENOENT;
            perror_reply(550, arg);
            commandret = 1;
            return;
        }
        names = std::move(*found);
    } else {
        names.push_back(parts.path);
    }

    listing_conn conn;
    ls_write_failed = 0;
    xfer_begin();
    if (!nlst || !parts.options.empty()) {
        if (!conn.open(nlst ? "file listing" : "directory listing")) {
            commandret = 1;
            return;
        }
        for (const std::string& name : names) {
            ls(ls_argument(parts.options, name).c_str(), nlst);
            if (xfer.aborted || ls_write_failed) break;
        }
        if (xfer.aborted) {
            commandret = 1;
            return;
        }
        finish();
        return;
    }

    bool sent = false;
    if (nlst_names(conn, names, globbed, &sent) == nlst_end::answered) {
        commandret = 1;
        return;
    }
    if (!sent) {
        stringreply(550, str::no_files_found, 0);
        commandret = 1;
        return;
    }
    finish();
}

void statfilecmd(const char *path) {
    // Not a transfer: the session's byte count stays as it was.
    int64_t saved_bytes = xfer.byte_count;
    int saved_colour = usecolor;
    usecolor = 0;
    lreply_always(213, "status of %s:", path);
    reply_flush();
    ls_fd = 1;
    ls_poll_control = 0;
    ls(path, 0);
    flush_write_buffer(ascii_sendbuffer, &ascii_sendoffset, 1);
    usecolor = saved_colour;
    xfer.byte_count = saved_bytes;
    stringreply(213, str::status_end, 0);
}
