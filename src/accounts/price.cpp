// What a file is worth to its owner where it lies, and the saturating
// arithmetic every change of credits and counters goes through.
#include "accounts/price.h"

#include "accounts/ratio.h"
#include "accounts/rights.h"
#include "accounts/usertext.h"
#include "process/config.h"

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

constexpr const char *kUnpaidMark = "user.korvex.unpaid";
// The bytes paid, in decimal, of a file a resume made grow.
constexpr const char *kPaidMark = "user.korvex.paid";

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

} // namespace

std::optional<uint64_t> paid_size(const char *path, const struct stat& st) {
    if (!S_ISREG(st.st_mode) || (st.st_mode & 07777) != 0644) return std::nullopt;
    if (lgetxattr(path, kUnpaidMark, nullptr, 0) >= 0) return std::nullopt;
    uint64_t size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    char buf[24];
    std::optional<uint64_t> paid = parse_paid(buf, lgetxattr(path, kPaidMark, buf, sizeof buf));
    return paid && *paid < size ? *paid : size;
}

void mark_unpaid(const char *path) { lsetxattr(path, kUnpaidMark, "", 0, 0); }

void mark_paid(const char *path) {
    lremovexattr(path, kUnpaidMark);
    lremovexattr(path, kPaidMark);
}

void hold_paid_size(int fd, const struct stat& st) {
    if ((st.st_mode & 07777) != 0644) return; // it earned nothing to hold
    if (fgetxattr(fd, kUnpaidMark, nullptr, 0) >= 0 || fgetxattr(fd, kPaidMark, nullptr, 0) >= 0) return;
    std::string bytes = std::to_string(st.st_size > 0 ? st.st_size : 0);
    fsetxattr(fd, kPaidMark, bytes.data(), bytes.size(), 0);
}

void forget_paid_size(int fd) { fremovexattr(fd, kPaidMark); }

void copy_paid_marks(int from_fd, int to_fd) {
    if (fgetxattr(from_fd, kUnpaidMark, nullptr, 0) >= 0) fsetxattr(to_fd, kUnpaidMark, "", 0, 0);
    char buf[24];
    ssize_t n = fgetxattr(from_fd, kPaidMark, buf, sizeof buf);
    if (n > 0) fsetxattr(to_fd, kPaidMark, buf, static_cast<size_t>(n), 0);
}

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
