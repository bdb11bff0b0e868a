// Reading files of fixed-size records (dirlog, nukelog, dupefile) in large
// blocks. A site keeps years of records, so a walk over a million of them
// must cost a few hundred reads, not a million. The walks give exactly the
// records, in exactly the order, that reading one record at a time would:
// only whole records count (a torn tail is never seen), and a record that
// cannot be read whole (the file shrank meanwhile) ends the walk there.
#pragma once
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

// Before an append, under the file's lock: a few stray bytes at the end (a
// crash in the middle of a write, a tool's short write) would shift every
// later record out of step for every reader. Outside programs append
// without our locks, though, and one write of a record that crosses a page
// boundary grows the file in two steps: a tail seen short may be a record
// on its way. Only a tail that stays short and untouched for a while longer
// than any single write takes is abandoned; it is cut back to the whole
// records of record_size bytes and error.log says so once (what names the
// file there). True when the file ends in whole records, as it was or
// after the cut; false when it could not be examined or cut, or its tail
// kept changing for as long as we waited.
bool cut_torn_tail(int fd, size_t record_size, const char *what);
// Appends one record with a single write to fd, opened with O_APPEND. The
// offset at which it landed, or -1 when it was not written whole (a part
// written is cut back off while the file still ends with it). With
// O_APPEND the kernel picks the end at the moment of the write, so an
// offset taken before it can be another program's record. written, when
// given, gets what write() returned; errno after a part was written is
// ENOSPC when the part was cut off again, EIO when it stayed.
off_t append_record(int fd, const void *rec, size_t size, ssize_t *written = nullptr);

// Appends one record with a single write to fd (opened with O_APPEND, under
// the file's lock): a write that comes up short, as on a full disk, is cut
// back off, so every reader stepping by records stays in step, and
// error.log says what was lost (what names the file there). False, with
// errno set, when the record was not stored.
bool append_whole_record(int fd, const void *record, size_t record_size, const char *what);
// Appends one record of record_size bytes to a file that daemons only ever
// append whole records to (laston.log, oneliners.log, the nukelog). Under
// an flock of the file, a torn tail is cut first (as cut_torn_tail); a
// write that comes up short, as on a full disk, is cut back off, so every
// reader stepping by records stays in step, and error.log says what was
// lost. what names the file there. False, with errno set, when the record
// was not stored.
bool append_record_file(const std::string& path, const void *record, size_t record_size, const char *what);
