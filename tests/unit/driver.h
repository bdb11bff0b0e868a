// Runs the command loop in a child process whose control connection is one
// end of a socket pair, so tests can talk to the grammar as a client does
// (logged in or not) without a login subsystem or a super-server.
#pragma once
#include "control/lexer.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

int yyparse();

class driven_session {
public:
    explicit driven_session(const std::function<void()>& setup) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(sv[0]);
            dup2(sv[1], 0);
            dup2(sv[1], 1);
            close(sv[1]);
            setup();
            for (;;) yyparse();
        }
        close(sv[1]);
        fd_ = sv[0];
    }
    ~driven_session() {
        if (fd_ >= 0) close(fd_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    void send(const std::string& bytes) { (void)!write(fd_, bytes.data(), bytes.size()); }
    // The client sends nothing more (its half of the connection is closed).
    void end_input() { shutdown(fd_, SHUT_WR); }
    // Lines of one reply up to its final "NNN " line; empty on time-out/EOF.
    std::vector<std::string> reply(int timeout_ms = 3000) {
        std::vector<std::string> lines;
        for (;;) {
            std::string l;
            if (!line(&l, timeout_ms)) return {};
            lines.push_back(l);
            if (l.size() >= 4 && isdigit(l[0]) && isdigit(l[1]) && isdigit(l[2]) && l[3] == ' ')
                return lines;
        }
    }
    // Sends a command line and returns its reply.
    std::vector<std::string> cmd(const std::string& line, int timeout_ms = 3000) {
        send(line + "\r\n");
        return reply(timeout_ms);
    }
    // Raw bytes that arrive within the time.
    std::string raw(size_t n, int timeout_ms = 3000) {
        while (buf_.size() < n && fill(timeout_ms)) {}
        std::string out = buf_.substr(0, n);
        buf_.erase(0, out.size());
        return out;
    }
    bool closed(int timeout_ms = 3000) {
        while (fill(timeout_ms)) {}
        return eof_;
    }

private:
    bool fill(int timeout_ms) {
        if (eof_) return false;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return false;
        char b[65536];
        ssize_t n = read(fd_, b, sizeof b);
        if (n <= 0) { eof_ = true; return false; }
        buf_.append(b, static_cast<size_t>(n));
        return true;
    }
    bool line(std::string *out, int timeout_ms) {
        size_t nl;
        while ((nl = buf_.find('\n')) == std::string::npos)
            if (!fill(timeout_ms)) return false;
        *out = buf_.substr(0, nl);
        if (!out->empty() && out->back() == '\r') out->pop_back();
        buf_.erase(0, nl + 1);
        return true;
    }
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string buf_;
    bool eof_ = false;
};

// The final line of a reply has the code and names the reply string (the
// reply-string table of a test child is empty, so the number shows).
inline bool is_string_reply(const std::vector<std::string>& r, int code, int number) {
    if (r.empty()) return false;
    const std::string& l = r.back();
    if (l.compare(0, 4, std::to_string(code) + " ") != 0) return false;
    std::string n = std::to_string(number);
    for (size_t p = l.find(n, 4); p != std::string::npos; p = l.find(n, p + 1)) {
        bool left = !isdigit(static_cast<unsigned char>(l[p - 1]));
        bool right = p + n.size() >= l.size() || !isdigit(static_cast<unsigned char>(l[p + n.size()]));
        if (left && right) return true;
    }
    return false;
}

inline int reply_code(const std::vector<std::string>& r) {
    return r.empty() ? -1 : std::stoi(r.back().substr(0, 3));
}

// A line that passed the grammar and reached its handler: one final reply
// that is none of the grammar's own refusals (syntax, login, rights). The
// handlers of other subsystems may or may not be linked into the tests.
inline bool reached_handler(const std::vector<std::string>& r) {
    return !r.empty() && !is_string_reply(r, 500, 5) && !is_string_reply(r, 530, 8) &&
           !is_string_reply(r, 200, 22);
}
#define REACHED (-1)
