// The requests file and the request log. The requests file is rewritten
// whole through "<path>.<pid>.temp"; a lock file only root can open keeps
// two sessions from rewriting it at the same moment and losing a change.
#include "db/request.h"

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

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

acl_entry *requests_line() {
    acl_entry *cur = nullptr;
    acl_entry *e = getaclentry("requests", &cur);
    return e && e->arg[0] ? e : nullptr;
}

namespace {

using file_ptr = std::unique_ptr<FILE, int (*)(FILE *)>;

bool read_line(FILE *f, std::string &line) {
    line.clear();
    int c;
    while ((c = getc(f)) != EOF && c != '\n') line += static_cast<char>(c);
    return c != EOF || !line.empty();
}

// Held while the requests file is read and replaced: a lock file named
// after the requests file, where only root can hold it (the requests file
// itself is readable by the site's tools). Our holders keep it for one
// rewrite; a wait this long is a holder gone wrong, and the change is
// refused rather than made without it.
constexpr long kRequestsLockMs = 10000;

class requests_lock {
public:
    explicit requests_lock(const std::string &path)
        : lock_("requests." + lock_key_for_path(path), wait_within_alarm(kRequestsLockMs)) {
        if (!lock_.held() && !end_due()) error_log("the requests lock of %s stayed busy: nothing changed", path.c_str());
    }
    bool held() const { return lock_.held(); }

private:
    lock_hold held_; // no reply goes out while the file is locked
    file_lock lock_;
};

std::string temp_path(const std::string &path) { return strprintf("%s.%u.temp", path.c_str(), static_cast<unsigned>(getpid())); }

// The new requests file, 0644 (the umask after login is 0), made
// anew: never a name someone else put there.
file_ptr create_temp(const std::string &temp) {
    unlink(temp.c_str());
    int fd = open_kept_file(temp, O_WRONLY | O_CREAT | O_EXCL, 0644, "requests").release();
    file_ptr f(fd < 0 ? nullptr : fdopen(fd, "w"), fclose);
    if (fd >= 0 && !f) close(fd);
    return f;
}

bool write_requests(FILE *f, const std::vector<request_entry> &list) {
    for (const request_entry &r : list)
        if (fprintf(f, "%s\n%s\n", r.head.c_str(), r.text.c_str()) < 0) return false;
    return true;
}

std::string rtrim(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

} // namespace

request_entry make_request(const char *user, long when, const char *text) {
    return {strprintf("%-24.24s%-24.24s", user, std::to_string(when).c_str()), strprintf("%-75.75s", text)};
}

bool read_requests(const std::string &path, std::vector<request_entry> &out) {
    file_ptr f(fopen(path.c_str(), "re"), fclose);
    if (!f) return false;
    request_entry r;
    while (read_line(f.get(), r.head)) {
        if (!read_line(f.get(), r.text)) r.text.clear();
        out.push_back(r);
    }
    return true;
}

void drop_oldest_requests(std::vector<request_entry> &open, long max) {
    size_t keep = max > 1 ? static_cast<size_t>(max - 1) : 0;
    if (open.size() > keep) open.erase(open.begin(), open.end() - static_cast<long>(keep));
}

void requestlog(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char msg[2048];
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    time_t now = time(nullptr) + zonecorr;
    char when[32];
    ctime_r(&now, when);
    std::string line = strprintf("%.24s [%-6.6s] %s\n", when, std::to_string(getpid()).c_str(), msg);
    root_section root;
    (void)append_to_file(std::string(datapath) + "/logs/request.log", line, 0, 0644, "request.log");
}

request_status request_add(const std::string &path, long max, const char *user, const char *text,
                           std::string *failed) {
    std::string temp = temp_path(path);
    requests_lock lock(path); // waited for without root: the end of the session is heard at once
    if (!lock.held()) {
        *failed = path;
        return REQUEST_CANT_WRITE;
    }
    root_section root;
    std::vector<request_entry> list;
    file_ptr out = create_temp(temp);
    if (!out) {
        *failed = temp;
        error_log("Can't create file %s while adding a request. Permission problem? Disk full?", temp.c_str());
        return REQUEST_CANT_WRITE;
    }
    if (!read_requests(path, list)) {
        out.reset();
        unlink(temp.c_str());
        *failed = path;
        error_log("Can't create file %s while adding a request. Permission problem? Disk full?", path.c_str());
        return REQUEST_CANT_WRITE;
    }
    drop_oldest_requests(list, max);
    list.push_back(make_request(user, static_cast<long>(time(nullptr)), text));
    bool ok = write_requests(out.get(), list);
    ok = fclose(out.release()) == 0 && ok;
    // A short write must not replace the requests that are there.
    if (!ok) {
        unlink(temp.c_str());
        *failed = temp;
        error_log("Can't create file %s while adding a request. Permission problem? Disk full?", temp.c_str());
        return REQUEST_CANT_WRITE;
    }
    if (rename(temp.c_str(), path.c_str()) != 0) {
        error_log("Unable to rename %s to %s: error %d", temp.c_str(), path.c_str(), errno);
        unlink(temp.c_str());
        *failed = path;
        return REQUEST_CANT_WRITE;
    }
    return REQUEST_DONE;
}

request_status request_fill(const std::string &path, long n, std::string *requester, std::string *what,
                            std::string *failed) {
    std::string temp = temp_path(path);
    requests_lock lock(path); // waited for without root: the end of the session is heard at once
    if (!lock.held()) {
        *failed = path;
        return REQUEST_CANT_WRITE;
    }
    root_section root;
    file_ptr out = create_temp(temp);
    if (!out) {
        *failed = temp;
        return REQUEST_CANT_WRITE;
    }
    std::vector<request_entry> list;
    if (!read_requests(path, list)) {
        out.reset();
        unlink(temp.c_str());
        *failed = path;
        return REQUEST_CANT_READ;
    }
    if (n < 1 || static_cast<size_t>(n) > list.size()) {
        out.reset();
        unlink(temp.c_str());
        return REQUEST_NO_SUCH;
    }
    const request_entry &filled = list[static_cast<size_t>(n - 1)];
    size_t b = filled.head.find_first_not_of(' ');
    *requester = b == std::string::npos ? "" : filled.head.substr(b, filled.head.find(' ', b) - b);
    *what = rtrim(filled.text);
    list.erase(list.begin() + (n - 1));
    bool ok = write_requests(out.get(), list);
    ok = fclose(out.release()) == 0 && ok;
    if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
        unlink(temp.c_str());
        *failed = temp;
        return REQUEST_CANT_WRITE;
    }
    return REQUEST_DONE;
}
