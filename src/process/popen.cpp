// Hook program runner.
//
// The child is made with fork (not vfork: the child changes its ids and
// descriptors, which must never touch the parent). It gets the write end of
// one pipe as standard output and standard error, an empty pipe as standard
// input (the control connection lives on descriptor 0 and must not reach a
// site script; a device would have to exist inside the chroot, and most
// site roots have no /dev), every other descriptor closed, the signal mask
// cleared, and the session user's ids for real, effective and saved uid so
// that the program cannot become root again.
//
// A child that cannot start its program reports the failing step and errno
// over a close-on-exec pipe, so that error.log names the program and the
// reason; the caller still sees a stream that ends at once and exit code 1.
#include "process/popen.h"

#include "process/globals.h"
#include "process/hooks.h"
#include "process/log.h"
#include "process/util.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

char envsection[KV_ENV_SLOT];

namespace {

// Child pid per descriptor of the stream the caller reads.
std::vector<pid_t> children;

enum { ENV_USER, ENV_FLAGS, ENV_TAGLINE, ENV_GROUP, ENV_PGROUP, ENV_RATIO, ENV_HOST, ENV_HOME, ENV_COUNT };
// putenv keeps these pointers, so later changes of a slot reach programs
// started later without another putenv.
char env_slots[ENV_COUNT][KV_ENV_SLOT];
char env_speed[KV_ENV_SLOT];

void put_slot(char *slot, const char *name, const char *value) {
    kv_strncpy(slot, name, KV_ENV_SLOT);
    kv_strncat(slot, value, KV_ENV_SLOT);
    putenv(slot);
}

// What a child that could not start its program tells the parent.
struct start_failure {
    int step; // index into kStartSteps
    int err;
};
constexpr const char *kStartSteps[] = {"set up its output", "set up its input", "take the user's ids", "execute it"};
// A child reports within moments of the fork; the bound only keeps a
// wedged child from holding the session.
constexpr int kStartReportMs = 10000;

[[noreturn]] void child_fails(int report_fd, int step) {
    start_failure f{step, errno};
    (void)!write(report_fd, &f, sizeof f);
    _exit(1);
}

[[noreturn]] void run_child(int out_fd, int report_fd, const char *path, char *const argv[]) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);

    if (dup2(out_fd, 1) < 0 || dup2(out_fd, 2) < 0) child_fails(report_fd, 0);
    // Standard input: a pipe whose write end is closed before the program
    // starts, so a read sees end of input at once.
    int in[2];
    if (pipe(in) != 0 || dup2(in[0], 0) < 0) child_fails(report_fd, 1);
    // Everything else goes, except the report pipe, which closes itself at
    // the exec.
    if (report_fd > 3) close_range(3, static_cast<unsigned>(report_fd - 1), 0);
    close_range(static_cast<unsigned>(report_fd + 1), ~0U, 0);

    // Before login userid is 0 and the program runs as root.
    if (geteuid() != 0) (void)!seteuid(0);
    if (geteuid() == 0) {
        if (setgid(getegid()) != 0 || setuid(static_cast<uid_t>(userid)) != 0) child_fails(report_fd, 2);
    }
    execv(path, argv);
    child_fails(report_fd, 3);
}

// Waits for the child's report: true and the failure when it could not start
// its program, false once the program runs (the exec closed the pipe).
bool start_failed(int report_fd, start_failure *f) {
    struct pollfd p {report_fd, POLLIN, 0};
    for (;;) {
        int n = poll(&p, 1, kStartReportMs);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        ssize_t r = read(report_fd, f, sizeof *f);
        if (r < 0 && errno == EINTR) continue;
        return r == static_cast<ssize_t>(sizeof *f);
    }
}

} // namespace

FILE *korvex_args_popen(const char *path, char *const argv[]) {
    load_environ(0);
    int fds[2], report[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
    if (pipe2(report, O_CLOEXEC) != 0) {
        close(fds[0]);
        close(fds[1]);
        return nullptr;
    }
    pid_t pid = fork();
    if (pid < 0) {
        for (int fd : {fds[0], fds[1], report[0], report[1]}) close(fd);
        return nullptr;
    }
    if (pid == 0) run_child(fds[1], report[1], path, argv);
    close(fds[1]);
    close(report[1]);
    start_failure failure{};
    if (start_failed(report[0], &failure))
        error_log("Unable to start hook program '%s': could not %s: %s", path,
               kStartSteps[failure.step >= 0 && failure.step < 4 ? failure.step : 3], strerror(failure.err));
    close(report[0]);
    FILE *stream = fdopen(fds[0], "r");
    if (!stream) {
        close(fds[0]);
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        return nullptr;
    }
    size_t fd = static_cast<size_t>(fds[0]);
    if (children.size() <= fd) children.resize(fd + 1, 0);
    children[fd] = pid;
    return stream;
}

FILE *korvex_popen(const char *path, int count, ...) {
    std::string first = path;
    std::vector<char *> argv{first.data()};
    va_list ap;
    va_start(ap, count);
    for (int i = 0; i < count; ++i) argv.push_back(const_cast<char *>(va_arg(ap, const char *)));
    va_end(ap);
    argv.push_back(nullptr);
    return korvex_args_popen(path, argv.data());
}

FILE *korvex_tokenize_popen(const char *command, int count, ...) {
    std::vector<std::string> words;
    auto split = [&words](const char *text) {
        std::string s(text, strnlen(text, KV_POPEN_STRING_MAX));
        size_t i = 0;
        while (i < s.size() && words.size() < KV_POPEN_MAX_TOKENS) {
            size_t start = s.find_first_not_of(" \t", i);
            if (start == std::string::npos) break;
            size_t end = s.find_first_of(" \t", start);
            if (end == std::string::npos) end = s.size();
            words.push_back(s.substr(start, end - start));
            i = end;
        }
    };
    split(command);
    va_list ap;
    va_start(ap, count);
    for (int i = 0; i < count; ++i) {
        const char *extra = va_arg(ap, const char *);
        if (extra) split(extra);
    }
    va_end(ap);
    if (words.empty()) return nullptr;
    std::vector<char *> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    return korvex_args_popen(argv[0], argv.data());
}

int ftpd_pclose(FILE *stream) { return ftpd_pclose_end(stream).status; }

hook_end ftpd_pclose_end(FILE *stream) {
    hook_end end;
    if (!stream) return end;
    int fd = fileno(stream);
    if (fd < 0 || static_cast<size_t>(fd) >= children.size() || children[static_cast<size_t>(fd)] == 0)
        return end;
    pid_t pid = children[static_cast<size_t>(fd)];
    children[static_cast<size_t>(fd)] = 0;
    fclose(stream);

    // A configuration reload must not run in the middle of a hook.
    sigset_t hold, saved;
    sigemptyset(&hold);
    sigaddset(&hold, SIGINT);
    sigaddset(&hold, SIGQUIT);
    sigaddset(&hold, SIGHUP);
    sigprocmask(SIG_BLOCK, &hold, &saved);
    int status = 0;
    pid_t r;
    while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {}
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    if (r < 0) return end;
    if (WIFEXITED(status)) end.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) {
        end.signal = WTERMSIG(status);
        end.status = 128 + end.signal;
    }
    return end;
}

void load_environ(int full) {
    environ_account a;
    if (full && environ_account_fields(&a)) {
        put_slot(env_slots[ENV_USER], "USER=", a.name);
        put_slot(env_slots[ENV_FLAGS], "FLAGS=", a.flags);
        put_slot(env_slots[ENV_TAGLINE], "TAGLINE=", a.tagline);
        put_slot(env_slots[ENV_GROUP], "GROUP=", a.group);
        put_slot(env_slots[ENV_PGROUP], "PGROUP=", a.pgroup);
        put_slot(env_slots[ENV_RATIO], "RATIO=", std::to_string(a.ratio).c_str());
        put_slot(env_slots[ENV_HOST], "HOST=", (std::string(authuser) + "@" + remoteip).c_str());
        put_slot(env_slots[ENV_HOME], "HOME=", home);
    }
    if (strchr(envsection, '=')) putenv(envsection);
}

void set_environ_user(const char *name) { put_slot(env_slots[ENV_USER], "USER=", name); }

void set_environ_speed(double kbs) {
    snprintf(env_speed, sizeof env_speed, "SPEED=%.0f", kbs);
    putenv(env_speed);
}
