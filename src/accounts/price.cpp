// What a file is worth to its owner where it lies, and the saturating
// arithmetic every change of credits and counters goes through.
#include "accounts/price.h"

#include "accounts/ratio.h"
#include "accounts/rights.h"
#include "accounts/usertext.h"
#include "process/config.h"
#include "process/signals.h"

#include <cerrno>
#include <climits>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>

file_price price_for_owner(const user_rec& owner, const char *path, uint64_t bytes) {
    file_price p{get_section(path), get_credit_section(path), rights_check_for(owner, "nostats", path, 1) == 0, 0,
                 0};
    int decider;
    p.ratio = paid_ratio(owner, p.section, path, &decider);
    if (owner.sections[decider].ratio == 0) p.ratio = 0; // a leech earns nothing
    p.credits_kb = p.ratio != 0 ? upload_credit_kb(p.ratio, bytes) : 0;
    return p;
}

namespace {

// The marks are kept in the trusted namespace: only root can set, change or
// even see them, so a process with the file's uid cannot rewrite what the
// file was paid (marks of the user namespace, which any such process can
// set, count for nothing). Every look at them runs as root.
constexpr const char *kUnpaidMark = "trusted.korvex.unpaid";
// The bytes paid for the file over all its uploads, in decimal.
constexpr const char *kPaidMark = "trusted.korvex.paid";

// The value of the paid mark read into buf (n its length, <0: none).
std::optional<uint64_t> parse_paid(const char *buf, ssize_t n) {
    if (n <= 0) return std::nullopt;
    uint64_t v = 0;
    for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] < '0' || buf[i] > '9') return std::nullopt;
        v = add_u64(mul_u64(v, 10), static_cast<uint64_t>(buf[i] - '0'));
    }
    return v;
}

// A file's marks, reached through its path (never following a link) or an
// open descriptor.
struct marks_of {
    const char *path;
    int fd;

    ssize_t get(const char *name, char *buf, size_t size) const {
        return path ? lgetxattr(path, name, buf, size) : fgetxattr(fd, name, buf, size);
    }
    bool has(const char *name) const { return get(name, nullptr, 0) >= 0; }
    std::optional<uint64_t> paid() const {
        char buf[24];
        return parse_paid(buf, get(kPaidMark, buf, sizeof buf));
    }
    // 0 or the errno of the failure.
    int set(const char *name, const std::string& value) const {
        int rc = path ? lsetxattr(path, name, value.data(), value.size(), 0)
                      : fsetxattr(fd, name, value.data(), value.size(), 0);
        return rc == 0 ? 0 : errno;
    }
    // 0 also when the mark was not there.
    int remove(const char *name) const {
        int rc = path ? lremovexattr(path, name) : fremovexattr(fd, name);
        return rc == 0 || errno == ENODATA ? 0 : errno;
    }
    int unpaid() const {
        root_section root;
        if (int err = set(kUnpaidMark, "")) return err;
        return remove(kPaidMark);
    }
};

} // namespace

std::optional<uint64_t> paid_size(const char *path, const struct stat& st) {
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    marks_of m{path, -1};
    {
        root_section root;
        if (m.has(kUnpaidMark)) return std::nullopt;
        if (std::optional<uint64_t> paid = m.paid()) return paid;
    }
    // Unmarked: a file from before the marks, or on a file system that
    // keeps none. Complete means paid whole.
    if ((st.st_mode & 07777) != 0644) return std::nullopt;
    return st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

int mark_unpaid(const char *path) { return marks_of{path, -1}.unpaid(); }

int mark_unpaid(int fd) { return marks_of{nullptr, fd}.unpaid(); }

int mark_paid(const char *path, uint64_t bytes) {
    marks_of m{path, -1};
    root_section root;
    if (int err = m.set(kPaidMark, std::to_string(bytes))) return err;
    return m.remove(kUnpaidMark);
}

int drop_paid_marks(const char *path) {
    marks_of m{path, -1};
    root_section root;
    int err = m.remove(kPaidMark);
    if (int e = m.remove(kUnpaidMark)) err = e;
    return err;
}

int hold_paid_size(int fd, const struct stat& st) {
    if ((st.st_mode & 07777) != 0644) return 0; // it earned nothing to hold
    marks_of m{nullptr, fd};
    root_section root;
    if (m.has(kUnpaidMark) || m.paid()) return 0;
    return m.set(kPaidMark, std::to_string(st.st_size > 0 ? st.st_size : 0));
}

void copy_paid_marks(int from_fd, int to_fd) {
    marks_of from{nullptr, from_fd}, to{nullptr, to_fd};
    root_section root;
    if (from.has(kUnpaidMark)) to.set(kUnpaidMark, "");
    if (std::optional<uint64_t> paid = from.paid()) to.set(kPaidMark, std::to_string(*paid));
}

bool keeps_no_marks(int err) { return err == ENOTSUP || err == EOPNOTSUPP; }

int64_t upload_credit_kb(int ratio, uint64_t bytes) {
    __int128 kb = static_cast<__int128>(ratio) * static_cast<__int128>(bytes) / 1024;
    if (kb > INT64_MAX) return INT64_MAX;
    if (kb < INT64_MIN) return INT64_MIN;
    return static_cast<int64_t>(kb);
}

int64_t add_credits(int64_t credits, int64_t kb) {
    int64_t sum;
    if (!__builtin_add_overflow(credits, kb, &sum)) return sum;
    return kb > 0 ? INT64_MAX : INT64_MIN;
}

uint64_t add_u64(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t sub_u64(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }
uint32_t add_u32(uint32_t a, uint32_t b) { return a > UINT32_MAX - b ? UINT32_MAX : a + b; }
uint32_t sub_u32(uint32_t a, uint32_t b) { return a > b ? a - b : 0; }
uint64_t mul_u64(uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

void add_upload_count(user_rec& u, int s, uint64_t kb, uint64_t seconds, bool new_file) {
    for (int c : {ALLUP, WKUP, DAYUP, MONTHUP}) {
        transfer_counter& t = u.sections[s].xfer[c];
        if (new_file) t.files = add_u32(t.files, 1);
        t.kbytes = add_u64(t.kbytes, kb);
        t.seconds = add_u64(t.seconds, seconds);
    }
}

void move_upload_count(user_rec& u, int from, int to, uint64_t kb, time_t when) {
    for (int c : {ALLUP, WKUP, MONTHUP, DAYUP}) {
        if (c == WKUP && when < weekstart()) continue;
        if (c == MONTHUP && when < monthstart()) continue;
        if (c == DAYUP && when < daystart()) continue;
        uint64_t seconds = 0;
        if (from >= 0) {
            transfer_counter& old = u.sections[from].xfer[c];
            if (old.files == 0) continue; // nothing of it was counted there
            seconds = old.seconds / old.files;
            old.files -= 1;
            old.kbytes = sub_u64(old.kbytes, kb);
            old.seconds = sub_u64(old.seconds, seconds);
        }
        if (to < 0) continue;
        transfer_counter& now = u.sections[to].xfer[c];
        now.files = add_u32(now.files, 1);
        now.kbytes = add_u64(now.kbytes, kb);
        now.seconds = add_u64(now.seconds, seconds);
    }
}
