// Reading files of fixed-size records (dirlog, nukelog, dupefile) in large
// blocks. A site keeps years of records, so a walk over a million of them
// must cost a few hundred reads, not a million. The walks give exactly the
// records, in exactly the order, that reading one record at a time would:
// only whole records count (a torn tail is never seen), and a record that
// cannot be read whole (the file shrank meanwhile) ends the walk there.
#pragma once
#include "process/append.h"
#include "process/sys/unique_fd.h"

#include <cerrno>
#include <cstddef>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Records per block: 1820 records of 288 bytes are about half a MiB.
inline constexpr size_t kRecordBlock = 1820;

namespace record_walk {

// Reads records [first, first + n) into buf; the number read whole.
template <class R> size_t read_block(int fd, size_t first, size_t n, std::vector<R>& buf) {
    buf.resize(n);
    char *to = reinterpret_cast<char *>(buf.data());
    size_t want = n * sizeof(R), got = 0;
    off_t at = static_cast<off_t>(first * sizeof(R));
    while (got < want) {
        ssize_t r = pread(fd, to + got, want - got, at + static_cast<off_t>(got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    return got / sizeof(R);
}

} // namespace record_walk

// fn(index, record) for the records [begin, end) from the last to the
// first, until fn returns false. False when a read came up short: walking
// backwards, the record-by-record reader fails at the block's last record,
// so nothing of that block is shown.
template <class R, class Fn>
bool walk_records_backward(int fd, size_t begin, size_t end, Fn&& fn, size_t block = kRecordBlock) {
    std::vector<R> buf;
    while (end > begin) {
        size_t first = end - begin > block ? end - block : begin;
        if (record_walk::read_block(fd, first, end - first, buf) != end - first) return false;
        for (size_t i = end - first; i-- > 0;)
            if (!fn(first + i, static_cast<const R&>(buf[i]))) return true;
        end = first;
    }
    return true;
}

// fn(index, record) for the records [begin, end) from the first to the
// last, until fn returns false. False when a read came up short, after the
// records before the short one.
template <class R, class Fn>
bool walk_records_forward(int fd, size_t begin, size_t end, Fn&& fn, size_t block = kRecordBlock) {
    std::vector<R> buf;
    while (begin < end) {
        size_t n = end - begin > block ? block : end - begin;
        size_t got = record_walk::read_block(fd, begin, n, buf);
        for (size_t i = 0; i < got; ++i)
            if (!fn(begin + i, static_cast<const R&>(buf[i]))) return true;
        if (got != n) return false;
        begin += n;
    }
    return true;
}

// Read-only access for the readers that take no lock: the record count is
// taken once at open.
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
    // Newest first.
    template <class Fn> bool backward(Fn&& fn, size_t block = kRecordBlock) const {
        return walk_records_backward<R>(fd_.get(), 0, count_, fn, block);
    }
    // Oldest first.
    template <class Fn> bool forward(Fn&& fn, size_t block = kRecordBlock) const {
        return walk_records_forward<R>(fd_.get(), 0, count_, fn, block);
    }

private:
    kv::unique_fd fd_;
    size_t count_ = 0;
};

// Appends one record of record_size bytes to a file that daemons only ever
// append whole records to (laston.log, oneliners.log, the nukelog), by
// append_to_file: a torn tail is mended and a short write taken back, so
// every reader stepping by records stays in step. what names the file in
// error.log. False, with errno set, when the record was not stored.
inline bool append_record_file(const std::string& path, const void *record, size_t record_size, const char *what) {
    return append_to_file(path, {static_cast<const char *>(record), record_size}, record_size, 0644, what);
}
