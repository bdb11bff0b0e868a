// Logging and assertions.
#include "process/log.h"

#include "process/append.h"
#include "process/globals.h"
#include "process/hooks.h"
#include "process/signals.h"
#include "process/strfmt.h"
#include "process/strnames.h"
#include "process/util.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <syslog.h>
#include <unistd.h>
#include <utility>
#include <vector>

std::string kv_log_prefix(int level, time_t now, long pid) {
    if (level != 1 && level != 2) return {};
    char date[32];
    if (!ctime_r(&now, date)) return {};
    std::string prefix(date, strnlen(date, 24));
    prefix += ' ';
    if (level == 2) {
        char pidtext[24], field[32];
        snprintf(pidtext, sizeof pidtext, "%ld", pid);
        snprintf(field, sizeof field, "[%-6.6s] ", pidtext);
        prefix += field;
    }
    return prefix;
}

namespace {

// Root for the duration of one log write. debug.log is written without
// holding back signals. Inside an open section no second one is opened: the
// misuse message of delay_signaling is itself logged, and opening a section
// for it would log that message again, without end.
class log_privilege {
public:
    explicit log_privilege(bool hold_signals) : hold_(hold_signals && !delaying), euid_(geteuid()) {
        if (hold_) delay_signaling(__FILE__, __LINE__, __func__);
        if (euid_ != 0 && seteuid(0) != 0) {
            // Not root at all (tests, a misconfigured start): write as we are.
        }
    }
    ~log_privilege() {
        if (geteuid() != euid_ && seteuid(euid_) != 0) end_session(0);
        if (hold_) enable_signaling(__FILE__, __LINE__, __func__, euid_);
    }
    log_privilege(const log_privilege &) = delete;
    log_privilege &operator=(const log_privilege &) = delete;

private:
    bool hold_;
    uid_t euid_;
};

// Lines logged while the logs cannot be reached yet, with their log names.
bool holding;
// No site's logs are known to this process (no readable configuration, or
// one whose logs directory cannot be used): lines go to syslog, never into
// the files of whatever site the built-in datapath names.
bool to_syslog;
// The site's root path while the session is still outside it.
std::string outside_root;
struct held_line {
    std::string text;
    size_t prefix; // length of the date and pid in front of the text
};
std::vector<std::pair<std::string, held_line>> held;

// syslog stamps its own time and pid: the text alone, without the prefix.
void syslog_line(const char *logname, const std::string &line, size_t prefix) {
    std::string text = line.substr(std::min(prefix, line.size()));
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (strcmp(logname, "error.log") == 0) syslog(LOG_ERR, "%s", text.c_str());
    else syslog(LOG_ERR, "%s: %s", logname, text.c_str());
}

void append_line(const char *logname, const std::string &line) {
    std::string path = outside_root + datapath + "/logs/" + logname;
    log_privilege root(strcmp(logname, "debug.log") != 0);
    // What error.log itself could not take has nowhere else to go.
    (void)append_to_file(path, line, 0, 0644, strcmp(logname, "error.log") == 0 ? nullptr : logname);
}

} // namespace

void kv_log_hold() { holding = true; }

void kv_log_outside_root(const char *root) { outside_root = root && std::strcmp(root, "/") != 0 ? root : ""; }

void kv_log_release() {
    holding = false;
    for (const auto &[logname, line] : held) append_line(logname.c_str(), line.text);
    held.clear();
}

void kv_log_to_syslog() {
    holding = false;
    to_syslog = true;
    for (const auto &[logname, line] : held) syslog_line(logname.c_str(), line.text, line.prefix);
    held.clear();
}

static void vlog(int level, const char *logname, const char *fmt, va_list ap) {
    int saved_errno = errno;
    time_t now = time(nullptr) + zonecorr;
    std::string line = kv_log_prefix(level, now, static_cast<long>(getpid()));
    size_t prefix = line.size();

    char text[8192];
    va_list again;
    va_copy(again, ap);
    int n = vsnprintf(text, sizeof text, fmt, ap);
    if (n >= static_cast<int>(sizeof text)) {
        std::string big(static_cast<size_t>(n), '\0');
        vsnprintf(big.data(), big.size() + 1, fmt, again);
        line += big;
    } else if (n > 0) {
        line.append(text, static_cast<size_t>(n));
    }
    va_end(again);
    line += '\n';
    if (holding) held.emplace_back(logname, held_line{std::move(line), prefix});
    else if (to_syslog) syslog_line(logname, line, prefix);
    else append_line(logname, line);
    errno = saved_errno;
}

void kv_log(int level, const char *logname, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vlog(level, logname, fmt, ap);
    va_end(ap);
}

void error_log(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vlog(2, "error.log", fmt, ap);
    va_end(ap);
}

static std::string module_name(const char *file) {
    std::string_view f = file ? file : "";
    size_t slash = f.rfind('/');
    if (slash != std::string_view::npos) f.remove_prefix(slash + 1);
    size_t dot = f.rfind('.');
    if (dot != std::string_view::npos && dot > 0) f = f.substr(0, dot);
    return std::string(f);
}

void my_assert_fail(const char *expr, const char *file, int line, const char *func) {
    std::string module = module_name(file);
    error_log("ASSERT: (%s) in file %s line %d inside function %s", expr, module.c_str(), line, func);
    say(550, strprintf("ASSERT: (%s) in file %s line %d inside function %s", expr, module.c_str(), line, func).c_str());
    end_session(0);
}

void fatal(const char *msg) {
    say_string(451, str::local_error, msg);
    say_string(221, str::closing_connection, nullptr);
    error_log("called fatal() with %s", msg);
    end_session(0);
}

void print_trace() {}

std::string log_field(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '"') c = '\'';
        else if (u < 0x20 || u == 0x7f) c = '_';
    }
    return out;
}
