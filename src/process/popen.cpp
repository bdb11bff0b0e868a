// Hook program runner.
//
// The child is made with fork (not vfork: the child changes its ids and
// descriptors, which must never touch the parent). It gets the write end of
// one pipe as standard output and standard error, /dev/null as standard
// input (the control connection lives on descriptor 0 and must not reach a
// site script), every other descriptor closed, the signal mask cleared, and
// the session user's ids for real, effective and saved uid so that the
// program cannot become root again.
#include "process/popen.h"

#include "accounts/userrec.h"
#include "process/globals.h"
#include "process/util.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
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

[[noreturn]] void run_child(int out_fd, const char *path, char *const argv[]) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);

    if (dup2(out_fd, 1) < 0 || dup2(out_fd, 2) < 0) _exit(1);
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd < 0) {
        // A site's root need not hold /dev: an empty pipe reads as the end
        // of input just the same.
        int empty[2];
        if (pipe(empty) != 0) _exit(1);
        close(empty[1]);
        null_fd = empty[0];
    }
    if (dup2(null_fd, 0) < 0) _exit(1);
    close_range(3, ~0U, 0);

    // Before login userid is 0 and the program runs as root.
    if (geteuid() != 0) (void)!seteuid(0);
    if (geteuid() == 0) {
        if (setgid(getegid()) != 0 || setuid(static_cast<uid_t>(userid)) != 0) _exit(1);
    }
    execv(path, argv);
    _exit(1);
}

} // namespace

FILE *korvex_args_popen(const char *path, char *const argv[]) {
    load_environ(0);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return nullptr;
    }
    if (pid == 0) run_child(fds[1], path, argv);
    close(fds[1]);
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

int ftpd_pclose(FILE *stream) {
    if (!stream) return -1;
    int fd = fileno(stream);
    if (fd < 0 || static_cast<size_t>(fd) >= children.size() || children[static_cast<size_t>(fd)] == 0)
        return -1;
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
    if (r < 0) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

void load_environ(int full) {
    if (full) {
        put_slot(env_slots[ENV_USER], "USER=", uf.name);
        put_slot(env_slots[ENV_FLAGS], "FLAGS=", uf.flags);
        put_slot(env_slots[ENV_TAGLINE], "TAGLINE=", uf.tagline);
        put_slot(env_slots[ENV_GROUP], "GROUP=", uf.groups[0]);
        put_slot(env_slots[ENV_PGROUP], "PGROUP=", uf.private_groups[0]);
        put_slot(env_slots[ENV_RATIO], "RATIO=", std::to_string(uf.sections[0].ratio).c_str());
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
