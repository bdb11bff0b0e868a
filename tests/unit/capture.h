// Captures what the code under test writes on the control connection
// (descriptor 1) while the object lives.
#pragma once
#include "wire/reply.h"

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

class reply_capture {
public:
    // Flushes stdio first so that earlier buffered output reaches the real descriptor. It then
    // points descriptor 1 at an unlinked temporary file, which vanishes once closed.
    reply_capture() {
        std::fflush(stdout);
        saved_ = dup(1);
        char tmpl[] = "/tmp/kvcapXXXXXX";
        fd_ = mkstemp(tmpl);
        unlink(tmpl);
        dup2(fd_, 1);
    }
    ~reply_capture() { restore(); }
    // Flushes pending replies, then rereads the file from its start. The offset is left at the
    // end, so later writes append.
    std::string text() {
        reply_flush();
        std::string out;
        char buf[4096];
        lseek(fd_, 0, SEEK_SET);
        for (ssize_t n; (n = read(fd_, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
        return out;
    }

private:
    // Puts descriptor 1 back; setting saved_ to -1 makes any later call return at once.
    void restore() {
        if (saved_ < 0) return;
        reply_flush();
        dup2(saved_, 1);
        close(saved_);
        close(fd_);
        saved_ = -1;
    }
    int saved_ = -1, fd_ = -1;
};
