// Read-only access to a file of fixed-size records (dirlog, nukelog) for the
// readers that take no lock: the record count is taken once at open, and a
// record that cannot be read whole (the file shrank meanwhile) ends the walk.
#pragma once
#include "process/sys/unique_fd.h"

#include <cstddef>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

template <class R> class record_reader {
public:
    explicit record_reader(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        struct stat st;
        if (fd_.ok() && fstat(fd_.get(), &st) == 0 && st.st_size > 0)
            count_ = static_cast<size_t>(st.st_size) / sizeof(R);
    }
    bool ok() const { return fd_.ok(); }
    size_t count() const { return count_; }
    bool read(size_t index, R *out) const {
        off_t at = static_cast<off_t>(index * sizeof(R));
        return pread(fd_.get(), out, sizeof(R), at) == static_cast<ssize_t>(sizeof(R));
    }

private:
    kv::unique_fd fd_;
    size_t count_ = 0;
};
