// Move-only owner of a file descriptor. Descriptors handed to us by inetd
// (0 and 1) are never wrapped in one of these.
#pragma once
#include <cerrno>
#include <unistd.h>
#include <utility>

namespace kv {

class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    unique_fd(unique_fd&& o) noexcept : fd_(o.release()) {}
    unique_fd& operator=(unique_fd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    ~unique_fd() { reset(); }

    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    bool operator!() const = delete;
    int release() { int f = fd_; fd_ = -1; return f; }
    // close() is never retried: on Linux the descriptor is gone even on EINTR.
    void reset(int fd = -1) {
        if (fd_ >= 0) { int saved = errno; ::close(fd_); errno = saved; }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

} // namespace kv
