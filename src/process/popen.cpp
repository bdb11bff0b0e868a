// Hook program runner.
//
// The child is made with fork (not vfork: the child changes its ids and
// descriptors, which must never touch the parent). It gets the write end of
// one pipe as standard output and standard error, an empty pipe as standard
// input (the control connection lives on descriptor 0 and must not reach a
// site script; a device would have to exist inside the chroot, and most
// site roots have no /dev), every other descriptor closed, the signal mask
// cleared, a process group of its own, only the script environment, and the
// session user's ids for real, effective and saved uid so that the program
// cannot become root again.
//
// A child that cannot start its program reports the failing step and errno
// over a close-on-exec pipe, so that error.log names the program and the
// reason; the caller still sees an output that ends at once and exit code 1.
//
// A program may never end. The session does not wait for it blindly: every
// wait hears the end of the session and polls the control connection too,
// a settlement's program has a deadline, and the session end ends the
// process groups of the programs still running, and those of ended programs
// that left something running in them (end_hook_programs).
#include "process/popen.h"

#include "process/bounded_wait.h"
#include "process/globals.h"
#include "process/hooks.h"
#include "process/log.h"
#include "process/signals.h"
#include "process/util.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

char envsection[KV_ENV_SLOT];

namespace {

enum { ENV_USER, ENV_FLAGS, ENV_TAGLINE, ENV_GROUP, ENV_PGROUP, ENV_RATIO, ENV_HOST, ENV_HOME, ENV_COUNT };
// The script environment, the whole of it: what the launcher gave the daemon
// (paths, credentials of a service manager) is none of a site program's
// business.
char env_slots[ENV_COUNT][KV_ENV_SLOT];
char env_speed[KV_ENV_SLOT];

void put_slot(char *slot, const char *name, const char *value) {
    kv_strncpy(slot, name, KV_ENV_SLOT);
    kv_strncat(slot, value, KV_ENV_SLOT);
}

std::vector<char *> script_environment() {
    std::vector<char *> env;
    for (char *slot : env_slots)
        if (slot[0]) env.push_back(slot);
    if (strchr(envsection, '=')) env.push_back(envsection);
    if (env_speed[0]) env.push_back(env_speed);
    env.push_back(nullptr);
    return env;
}

// Programs started and not yet seen to end: the process group of each is
// ended with the session. Read by end_hook_programs, which may run in a
// signal handler; written only with the signals held.
constexpr int kMaxRunning = 16;
volatile pid_t running[kMaxRunning];
// The groups of programs that ended (and were reaped) while something they
// started still ran in them: those are ended with the session too. The
// daemon is the subreaper of what its programs leave behind, so a member
// that ends stays its zombie until the daemon reaps it, and the group's
// number can't go to another process while the group is on this list.
volatile pid_t left_groups[kMaxRunning];

void note_pid(volatile pid_t (&list)[kMaxRunning], pid_t pid, const char *what) {
    for (volatile pid_t& r : list)
        if (r == 0) {
            r = pid;
            return;
        }
    error_log("more than %d %s at once: %d is not ended with the session", kMaxRunning, what, static_cast<int>(pid));
}

void note_running(pid_t pid) { note_pid(running, pid, "hook programs"); }

void note_ended(pid_t pid) {
    for (volatile pid_t& r : running)
        if (r == pid) r = 0;
}

// Whether process group pgid still has a member, once the members that
// ended as the daemon's children are reaped.
bool group_alive(pid_t pgid) {
    siginfo_t info{};
    while (waitid(P_PGID, static_cast<id_t>(pgid), &info, WEXITED | WNOHANG) == 0 && info.si_pid != 0) info = {};
    return kill(-pgid, 0) == 0 || errno == EPERM;
}

// Drops the left groups whose members have all ended. Signals held.
void forget_empty_groups() {
    for (volatile pid_t& g : left_groups)
        if (g > 0 && !group_alive(g)) g = 0;
}

bool is_running(pid_t pid) {
    for (pid_t r : running)
        if (r == pid) return true;
    return false;
}

// Reaps every ended child that no wait of the session is for: what a
// program left behind and that left its group (setsid) comes to the daemon
// as its subreaper, and would stay a zombie, counted among the user's
// processes, until the session ends. A program not yet closed is looked at
// (WNOWAIT) and left for its own wait, which reaps it by pid and keeps its
// exit status; what ended behind it is reaped at the next pass. Signals held.
void reap_untracked() {
    for (;;) {
        siginfo_t info{};
        if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return;
        pid_t pid = info.si_pid;
        if (is_running(pid)) return;
        while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) != 0 && errno == EINTR) {}
        // It may have been the last member of a group left behind.
        forget_empty_groups();
    }
}

// Descriptor whose peer's leaving ends the session during a wait.
int watched_fd = -1;

// A client gone while a program runs ends the session.
void end_if_client_gone(const pollfd& p) {
    if (p.fd < 0 || !(p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return;
    connection_lost = 1;
    end_session(-1);
}

// Whether the session waits for its programs on its way out: a settlement
// (an upload's check) and the session end itself keep their program, under
// a deadline, rather than end at once.
bool keeps_programs() { return logging_out || settling(); }

// The client is watched except while the session keeps its program: that
// program is still wanted and the session settles the upload first.
pollfd client_poll() {
    bool watch = watched_fd >= 0 && !keeps_programs();
    return pollfd{watch ? watched_fd : -1, POLLRDHUP, 0};
}

long long earliest(long long a, long long b) { return a == 0 ? b : b == 0 ? a : std::min(a, b); }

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

[[noreturn]] void run_child(int out_fd, int report_fd, const char *path, char *const argv[], char *const envp[]) {
    // A group of its own, so that the session end reaches whatever the
    // program starts in turn.
    setpgid(0, 0);
    for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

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
    execve(path, argv, envp);
    child_fails(report_fd, 3);
}

// Waits for the child's report: true and the failure when it could not start
// its program, false once the program runs (the exec closed the pipe). A
// session asked to end does not wait for the report: a program that did not
// start still fails by its exit status.
bool start_failed(int report_fd, start_failure *f) {
    wait_deadline until = wait_deadline::in_ms(kStartReportMs);
    for (;;) {
        if (bounded_wait(report_fd, POLLIN, until, end_policy::notice) != wait_result::ready) return false;
        ssize_t r = read(report_fd, f, sizeof *f);
        if (r < 0 && errno == EINTR) continue; // readable: the next read does not wait
        return r == static_cast<ssize_t>(sizeof *f);
    }
}

// 1 once pid has ended, 0 while it runs, -1 when it is no child to wait
// for. An ended child stays a zombie, so its process id (and its group's)
// cannot be taken by another process until it is reaped.
int end_state(pid_t pid) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == EINTR ? 0 : -1;
    return info.si_pid == pid ? 1 : 0;
}

void signal_group(pid_t pid, int sig) {
    if (kill(-pid, sig) != 0) kill(pid, sig);
}

} // namespace

hook_program::hook_program(hook_program&& o) noexcept
    : out_(std::move(o.out_)), pidfd_(std::move(o.pidfd_)), pid_(o.pid_), buf_(std::move(o.buf_)), pos_(o.pos_),
      eof_(o.eof_), deadline_(o.deadline_), last_call_(o.last_call_), ended_here_(o.ended_here_) {
    o.pid_ = 0;
}

hook_program& hook_program::operator=(hook_program&& o) noexcept {
    if (this != &o) {
        if (started()) ftpd_pclose(*this);
        out_ = std::move(o.out_);
        pidfd_ = std::move(o.pidfd_);
        pid_ = o.pid_;
        buf_ = std::move(o.buf_);
        pos_ = o.pos_;
        eof_ = o.eof_;
        deadline_ = o.deadline_;
        last_call_ = o.last_call_;
        ended_here_ = o.ended_here_;
        o.pid_ = 0;
    }
    return *this;
}

hook_program::~hook_program() {
    if (started()) ftpd_pclose(*this);
}

bool hook_program::getline(std::string *line) {
    line->clear();
    for (;;) {
        size_t nl = buf_.find('\n', pos_);
        size_t avail = buf_.size() - pos_;
        if (nl != std::string::npos && nl - pos_ <= KV_HOOK_LINE_MAX) {
            line->assign(buf_, pos_, nl - pos_);
            pos_ = nl + 1;
            if (!line->empty() && line->back() == '\r') line->pop_back();
            return true;
        }
        if (avail >= KV_HOOK_LINE_MAX || (eof_ && avail > 0)) {
            size_t n = avail < KV_HOOK_LINE_MAX ? avail : KV_HOOK_LINE_MAX;
            line->assign(buf_, pos_, n);
            pos_ += n;
            return true;
        }
        if (eof_ || !out_.ok()) return false;
        buf_.erase(0, pos_);
        pos_ = 0;
        if (!fill(0)) {
            // Past its deadline: what it wrote so far is all there is.
            stop();
            return getline(line);
        }
    }
}

void hook_program::limit(long ms) {
    if (started()) deadline_ = earliest(deadline_, monotonic_ms() + ms);
}

bool hook_program::await(int fd, long long until) {
    for (;;) {
        long long stop_at = earliest(until, deadline_);
        wait_deadline d = stop_at != 0 ? wait_deadline{stop_at} : wait_deadline::in_ms(KV_HOOK_SETTLE_MS);
        if (d.passed()) return false;
        // Without a pidfd (-1, which poll passes over) the end is looked
        // for every 10 ms.
        if (fd < 0) d = d.within(10);
        pollfd p[2] = {{fd, POLLIN, 0}, client_poll()};
        // A program the session keeps hears the end once: then it gets its
        // last moments, and the wait goes on to them.
        bool kept_to_the_last = last_call_ && keeps_programs();
        wait_result r = bounded_wait_any(p, 2, d, kept_to_the_last ? end_policy::settle : end_policy::notice);
        if (r == wait_result::ended) {
            // An end asked for ends the session here (its end stops the
            // program).
            if (!keeps_programs()) end_session(0);
            last_call_ = true;
            deadline_ = earliest(deadline_, monotonic_ms() + KV_HOOK_LAST_MS);
            continue;
        }
        if (r == wait_result::failed) return true; // the caller looks again
        if (r == wait_result::ready) {
            end_if_client_gone(p[1]);
            if (p[0].revents) return true;
        }
        if (r == wait_result::timed_out && fd < 0 && !wait_deadline{stop_at}.passed()) return true;
    }
}

bool hook_program::fill(long long until) {
    char chunk[16384];
    ssize_t r = read(out_.get(), chunk, sizeof chunk);
    if (r > 0) {
        buf_.append(chunk, static_cast<size_t>(r));
    } else if (r == 0) {
        eof_ = true;
    } else if (errno == EAGAIN) {
        return await(out_.get(), until);
    } else if (errno != EINTR) {
        eof_ = true;
    }
    return true;
}

bool hook_program::wait_end(long long until) {
    for (;;) {
        if (end_state(pid_) != 0) return true;
        if (!await(pidfd_.get(), until)) return end_state(pid_) != 0;
    }
}

void hook_program::stop() {
    // The output goes (a writer gets a broken pipe), then the group is asked
    // to end and, past the grace, made to. These waits have their own bounds.
    out_.reset();
    eof_ = true;
    buf_.clear();
    pos_ = 0;
    ended_here_ = true;
    deadline_ = 0;
    last_call_ = true;
    if (end_state(pid_) != 0) return;
    signal_group(pid_, SIGTERM);
    if (wait_end(monotonic_ms() + KV_HOOK_END_GRACE_MS)) return;
    signal_group(pid_, SIGKILL);
    wait_end(monotonic_ms() + KV_HOOK_REAP_MS);
    // Its time is over: a later wait for it only looks.
    deadline_ = monotonic_ms();
}

bool hook_program::drain() {
    if (!started()) return false;
    long long until = monotonic_ms() + KV_HOOK_DRAIN_MS;
    size_t dropped = 0;
    while (!eof_ && out_.ok() && dropped < KV_HOOK_DRAIN_BYTES) {
        dropped += buf_.size() - pos_;
        buf_.clear();
        pos_ = 0;
        if (!fill(until)) break;
    }
    buf_.clear();
    pos_ = 0;
    // A program whose output has ended has the rest of the time to end too.
    if ((eof_ || !out_.ok()) && wait_end(until)) return false;
    stop();
    return true;
}

hook_program korvex_args_popen(const char *path, char *const argv[]) {
    hook_program p;
    std::vector<char *> envp = script_environment();
    int fds[2], report[2];
    // The output is read without blocking: every wait for it watches the
    // control connection as well.
    if (pipe2(fds, O_CLOEXEC) != 0) return p;
    if (pipe2(report, O_CLOEXEC) != 0) {
        close(fds[0]);
        close(fds[1]);
        return p;
    }
    // What a program leaves running when it ends comes to the daemon, not
    // to init: its group stays known until the session ends it.
    static const bool subreaper = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
    (void)subreaper;
    // Nothing may end the session between the fork and the note of the
    // program, or the program would outlive it unseen.
    sigset_t all, saved;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &saved);
    pid_t pid = fork();
    if (pid == 0) run_child(fds[1], report[1], path, argv, envp.data());
    if (pid > 0) {
        setpgid(pid, pid); // also here: the child may not have run yet
        note_running(pid);
    }
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    if (pid < 0) {
        for (int fd : {fds[0], fds[1], report[0], report[1]}) close(fd);
        return p;
    }
    close(fds[1]);
    close(report[1]);
    start_failure failure{};
    if (start_failed(report[0], &failure))
        error_log("Unable to start hook program '%s': could not %s: %s", path,
                  kStartSteps[failure.step >= 0 && failure.step < 4 ? failure.step : 3], strerror(failure.err));
    close(report[0]);
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    p.out_.reset(fds[0]);
    // -1 on an old kernel: the wait then polls. (The C library's wrapper
    // lacks C linkage in some versions.)
    p.pidfd_.reset(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    p.pid_ = pid;
    // Every program has a deadline. A settlement's program gets the
    // settlement's bound; any other the session's idle time-out (an end it
    // brings ends the session anyway), or the settlement's bound where the
    // session has none.
    if (keeps_programs()) {
        p.last_call_ = session_ending();
        p.deadline_ = monotonic_ms() + (p.last_call_ ? KV_HOOK_LAST_MS : KV_HOOK_SETTLE_MS);
    } else {
        p.deadline_ = monotonic_ms() + (timeout > 0 ? timeout * 1000LL : KV_HOOK_SETTLE_MS);
    }
    return p;
}

hook_program korvex_popen(const char *path, int count, ...) {
    std::string first = path;
    std::vector<char *> argv{first.data()};
    va_list ap;
    va_start(ap, count);
    for (int i = 0; i < count; ++i) argv.push_back(const_cast<char *>(va_arg(ap, const char *)));
    va_end(ap);
    argv.push_back(nullptr);
    return korvex_args_popen(path, argv.data());
}

hook_program korvex_tokenize_popen(const char *command, int count, ...) {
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
    if (words.empty()) return hook_program();
    std::vector<char *> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    return korvex_args_popen(argv[0], argv.data());
}

int ftpd_pclose(hook_program& p) { return ftpd_pclose_end(p).status; }

hook_end ftpd_pclose_end(hook_program& p) {
    hook_end end;
    if (!p.started()) return end;
    p.out_.reset();
    p.buf_.clear();
    p.pos_ = 0;
    // (A configuration reload only marks itself pending: it runs between
    // commands, never in the middle of a hook.)
    if (!p.wait_end(0)) p.stop();
    pid_t pid = p.pid_;
    p.pid_ = 0;
    p.pidfd_.reset();
    end.ended_here = p.ended_here_;
    if (end_state(pid) == 0) {
        // Not gone even after SIGKILL: it stays on the list, and the
        // session end tries again.
        error_log("hook program %d did not end after SIGKILL: left to the session end", static_cast<int>(pid));
        end.signal = SIGKILL;
        end.status = 128 + SIGKILL;
        return end;
    }
    // Seen to end (a zombie now, reaped at once); what it started and left
    // in its group is ended with the session. One step for the session end,
    // which may come in a signal handler.
    sigset_t all, inner;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &inner);
    note_ended(pid);
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    forget_empty_groups();
    if (r == pid && group_alive(pid)) note_pid(left_groups, pid, "groups left by hook programs");
    reap_untracked();
    sigprocmask(SIG_SETMASK, &inner, nullptr);
    if (r != pid) return end;
    if (WIFEXITED(status)) end.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) {
        end.signal = WTERMSIG(status);
        end.status = 128 + end.signal;
    }
    return end;
}

void end_hook_programs() {
    bool any = false;
    for (pid_t pid : running)
        if (pid > 0) {
            signal_group(pid, SIGTERM);
            any = true;
        }
    for (pid_t g : left_groups)
        if (g > 0) {
            kill(-g, SIGTERM);
            any = true;
        }
    if (!any) return;
    wait_deadline grace = wait_deadline::in_ms(KV_HOOK_END_GRACE_MS);
    for (;;) {
        bool left = false;
        for (pid_t pid : running)
            if (pid > 0 && end_state(pid) == 0) left = true;
        for (volatile pid_t& g : left_groups)
            if (g > 0 && !group_alive(g)) g = 0;
            else if (g > 0) left = true;
        if (!left || grace.passed()) break;
        bounded_pause(grace.within(20), end_policy::settle);
    }
    // Also to the groups whose leader ended: what it started goes with it.
    for (volatile pid_t& r : running) {
        pid_t pid = r;
        if (pid <= 0) continue;
        signal_group(pid, SIGKILL);
        waitpid(pid, nullptr, WNOHANG);
        r = 0;
    }
    for (volatile pid_t& g : left_groups) {
        if (g > 0) kill(-g, SIGKILL);
        g = 0;
    }
}

void reap_hook_orphans() {
    sigset_t all, saved;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &saved);
    reap_untracked();
    sigprocmask(SIG_SETMASK, &saved, nullptr);
}

void watch_client_during_hooks(int fd) { watched_fd = fd; }

void load_environ() {
    environ_account a;
    if (environ_account_fields(&a)) {
        put_slot(env_slots[ENV_USER], "USER=", a.name);
        put_slot(env_slots[ENV_FLAGS], "FLAGS=", a.flags);
        put_slot(env_slots[ENV_TAGLINE], "TAGLINE=", a.tagline);
        put_slot(env_slots[ENV_GROUP], "GROUP=", a.group);
        put_slot(env_slots[ENV_PGROUP], "PGROUP=", a.pgroup);
        put_slot(env_slots[ENV_RATIO], "RATIO=", std::to_string(a.ratio).c_str());
        put_slot(env_slots[ENV_HOST], "HOST=", (std::string(authuser) + "@" + remoteip).c_str());
        put_slot(env_slots[ENV_HOME], "HOME=", home);
    }
}

void set_environ_user(const char *name) { put_slot(env_slots[ENV_USER], "USER=", name); }

void set_environ_speed(double kbs) { snprintf(env_speed, sizeof env_speed, "SPEED=%.0f", kbs); }
