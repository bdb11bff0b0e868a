// SITE REQUEST, SITE REQFILLED and the %REQS directive. The requests file is
// rewritten whole through "<path>.<pid>.temp"; a lock file beside it keeps two
// sessions from rewriting it at the same moment and losing a change.
#include "site/request.h"

#include "accounts/userrec.h"
#include "process/config.h"
#include "process/globals.h"
#include "process/log.h"
#include "control/reply.h"
#include "process/signals.h"
#include "process/sys/unique_fd.h"
#include "process/util.h"
#include "accounts/usertext.h"
#include "site/msgsend.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <unistd.h>

namespace {

// The `requests` line: path and the largest number of open requests.
acl_entry *requests_line() {
    // The first `requests` line with a path argument, or nullptr; arg[0] is the file and arg[1],
    // needed only by add_request, the cap.
    acl_entry *cur = nullptr;
    acl_entry *e = getaclentry("requests", &cur);
    return e && e->arg[0] ? e : nullptr;
}

using file_ptr = std::unique_ptr<FILE, int (*)(FILE *)>;

// The line feed is dropped; false only at end of file with nothing read, so a last line without a
// line feed still counts.
bool read_line(FILE *f, std::string &line) {
    line.clear();
    int c;
    while ((c = getc(f)) != EOF && c != '\n') line += static_cast<char>(c);
    return c != EOF || !line.empty();
}

// Held while the requests file is read and replaced.
class requests_lock {
public:
    // Opens or creates "<path>.lock" and waits for an exclusive flock, retrying when a signal
    // interrupts the wait; closing fd_ at the end of the holder's scope releases it.
    explicit requests_lock(const std::string &path)
        : fd_(open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
        if (fd_.ok())
            while (flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {}
    }

private:
    kv::unique_fd fd_;
};

// The pid keeps the temp files of two sessions apart: "/x/req" in process 412 gives
// "/x/req.412.temp".
std::string temp_path(const std::string &path) { return strprintf("%s.%u.temp", path.c_str(), static_cast<unsigned>(getpid())); }

// Two lines per request, oldest first; false at the first failed fprintf, while errors of buffered
// output surface only at the fclose the callers check.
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

// The head is the user and the time each padded or cut to 24 columns ("bob" at 12345 gives 48
// characters); the text is padded or cut to 75.
request_entry make_request(const char *user, long when, const char *text) {
    return {strprintf("%-24.24s%-24.24s", user, std::to_string(when).c_str()), strprintf("%-75.75s", text)};
}

// Lines are taken in pairs; a head with no line after it gets empty text, and an empty file gives
// true with no entries.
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

// Leaves room for the request about to be appended: with max 10 and 12 open the newest 9 stay, so
// 10 remain after the append; a max of 1 or less keeps none.
void drop_oldest_requests(std::vector<request_entry> &open, long max) {
    size_t keep = max > 1 ? static_cast<size_t>(max - 1) : 0;
    if (open.size() > keep) open.erase(open.begin(), open.end() - static_cast<long>(keep));
}

// The message is cut to 2047 bytes; the line is the site-time ctime text without its line feed,
// the pid padded to six columns, then the message, appended as root with write errors ignored.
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
    kv::unique_fd fd(open((std::string(datapath) + "/logs/request.log").c_str(),
                          O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (fd.ok()) (void)!write(fd.get(), line.data(), line.size());
}

// Each request is one continuation line numbered from 1, the number SITE REQFILLED takes; who is
// the head's first 24 columns, the padded user name.
int show_requests(int code) {
    acl_entry *e = requests_line();
    if (!e) {
        stringreply(code, 149, 1);
        return 0;
    }
    std::vector<request_entry> list;
    if (!read_requests(e->arg[0], list)) {
        stringreply(code, 151, 1);
        return 0;
    }
    int n = 0;
    for (request_entry &r : list) {
        std::string who = r.head.substr(0, 24);
        std::string what = trim(r.text.data());
        stringreply(code, 152, 1, ++n, who.c_str(), what.c_str());
    }
    return n;
}

int add_request(char *text) {
    // Texts of two characters or fewer, such as "ab", are refused before the configuration is
    // read.
    if (strlen(text) <= 2) {
        reply(200, "!RRequest not added, the request is too short.!0");
        return 1;
    }
    acl_entry *e = requests_line();
    if (!e || !e->arg[1]) {
        stringreply(200, 149, 0);
        return 1;
    }
    std::string path = e->arg[0], temp = temp_path(path);
    {
        root_section root;
        // The lock is held across the read, the rewrite and the rename, so a second session reads
        // only after the first has replaced the file.
        requests_lock lock(path);
        std::vector<request_entry> list;
        file_ptr out(fopen(temp.c_str(), "we"), fclose);
        if (!out) {
            stringreply(200, 158, 0, temp.c_str());
            kv_log(2, "error.log", "Can't create file %s while adding a request. Permission problem? Disk full?", temp.c_str());
            return 1;
        }
        // The requests file has to exist already: when it cannot be opened, the temp file is
        // removed and nothing is added.
        if (!read_requests(path, list)) {
            out.reset();
            unlink(temp.c_str());
            stringreply(200, 158, 0, path.c_str());
            kv_log(2, "error.log", "Can't create file %s while adding a request. Permission problem? Disk full?", path.c_str());
            return 1;
        }
        // atol of the cap; a non-numeric cap reads as 0 and drops every open request.
        drop_oldest_requests(list, atol(e->arg[1]));
        // Appended last, so the file stays oldest first.
        list.push_back(make_request(uf.name, static_cast<long>(time(nullptr)), text));
        bool ok = write_requests(out.get(), list);
        // release() hands the stream to fclose alone, so the unique_ptr does not close it again; a
        // failed flush makes ok false.
        ok = fclose(out.release()) == 0 && ok;
        // A short write must not replace the requests that are there.
        if (!ok) {
            unlink(temp.c_str());
            stringreply(200, 158, 0, temp.c_str());
            kv_log(2, "error.log", "Can't create file %s while adding a request. Permission problem? Disk full?", temp.c_str());
            return 1;
        }
        // rename replaces the file in one step, so a reader sees either the old list or the new
        // one.
        if (rename(temp.c_str(), path.c_str()) != 0) {
            kv_log(2, "error.log", "Unable to rename %s to %s: error %d", temp.c_str(), path.c_str(), errno);
            unlink(temp.c_str());
        }
    }
    stringreply(200, 159, 0);
    if (logging)
        kv_log(1, "korvex.log", "REQUEST: \"%s\" \"%.23s\" \"%s\" \"%s\"", text, uf.name, uf.groups[0], uf.tagline);
    requestlog("%s requested %s", uf.name, text);
    return 0;
}

// n is the 1-based number show_requests printed; text that is not a number gives 0 and is refused
// below.
void request_filled(char *text) {
    long n = strtol(text, nullptr, 10);
    acl_entry *e = requests_line();
    if (!e) return stringreply(200, 149, 0);
    std::string path = e->arg[0], temp = temp_path(path);
    std::string requester, what;
    {
        root_section root;
        requests_lock lock(path);
        file_ptr out(fopen(temp.c_str(), "we"), fclose);
        if (!out) return stringreply(200, 153, 0, temp.c_str());
        std::vector<request_entry> list;
        if (!read_requests(path, list)) {
            out.reset();
            unlink(temp.c_str());
            return stringreply(200, 154, 0, path.c_str());
        }
        if (n < 1 || static_cast<size_t>(n) > list.size()) {
            out.reset();
            unlink(temp.c_str());
            return stringreply(200, 157, 0);
        }
        const request_entry &filled = list[static_cast<size_t>(n - 1)];
        // The requester is the head's first word: "bob" followed by padding gives "bob", and an
        // all-blank head gives "".
        size_t b = filled.head.find_first_not_of(' ');
        requester = b == std::string::npos ? "" : filled.head.substr(b, filled.head.find(' ', b) - b);
        what = rtrim(filled.text);
        // Later requests move up one number.
        list.erase(list.begin() + (n - 1));
        bool ok = write_requests(out.get(), list);
        ok = fclose(out.release()) == 0 && ok;
        // On any failure the temp file goes and the old requests file stays as it was.
        if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
            unlink(temp.c_str());
            return stringreply(200, 153, 0, temp.c_str());
        }
    }
    // The records first: a client that has read the reply finds them written.
    if (logging)
        kv_log(1, "korvex.log", "REQFILLED: \"%s\" \"%.23s\" \"%s\" \"%s\" \"%.23s\"", what.c_str(), uf.name,
               uf.groups[0], uf.tagline, requester.c_str());
    // Filling one's own request sends no notice; the names are cut to 23 characters in the notice
    // lines.
    if (requester != uf.name) {
        std::string m1 = strprintf("%.23s Your request was filled by %.23s: ", requester.c_str(), uf.name);
        std::string m2 = strprintf("%.23s %s", requester.c_str(), what.c_str());
        std::string m3 = strprintf("%s Please download it asap.", requester.c_str());
        send_msg(200, m1.data(), 2);
        send_msg(200, m2.data(), 2);
        send_msg(200, m3.data(), 2);
    }
    requestlog("%s filled: %s, requested by %s", uf.name, what.c_str(), requester.c_str());
    // A continuation line naming the requester, then the closing reply.
    stringreply(200, 155, 1, requester.c_str());
    stringreply(200, 156, 0);
}
