// What a file is worth to its owner where it lies, and the saturating
// arithmetic every change of credits and counters goes through.
#include "accounts/price.h"

#include "accounts/paidstore.h"
#include "accounts/ratio.h"
#include "accounts/rights.h"
#include "accounts/usertext.h"
#include "process/config.h"
#include "process/log.h"
#include "process/signals.h"
#include "process/sys/unique_fd.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <cstring>
#include <sys/xattr.h>
#include <unistd.h>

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

std::optional<paid_mark> mark_of(const paid_entry& e) {
    if (e.unpaid) return std::nullopt;
    return paid_mark{e.bytes, e.credits_kb};
}

// The marks older builds kept on a file, in the trusted namespace: the file
// earned nothing, or the bytes paid for it over all its uploads (decimal).
// Only a process with CAP_SYS_ADMIN sees that namespace; without it none is
// found. Nobody else can set them, so they say what the file was paid.
std::optional<paid_entry> legacy_marks(const char *path, int fd) {
    auto get = [&](const char *name, char *buf, size_t size) {
        return path ? lgetxattr(path, name, buf, size) : fgetxattr(fd, name, buf, size);
    };
    char buf[24];
    ssize_t n;
    {
        root_section root;
        if (get("trusted.korvex.unpaid", nullptr, 0) >= 0) return paid_entry{true, 0, std::nullopt};
        n = get("trusted.korvex.paid", buf, sizeof buf);
    }
    if (n <= 0) return std::nullopt;
    uint64_t bytes = 0;
    for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] < '0' || buf[i] > '9') return std::nullopt;
        bytes = add_u64(mul_u64(bytes, 10), static_cast<uint64_t>(buf[i] - '0'));
    }
    return paid_entry{false, bytes, std::nullopt};
}

// A file the store has no word on (at `path`, or open at `fd`; st its
// stat): what an older build marked on it, else its mode says: complete is
// paid whole at its price, anything else earned nothing.
paid_entry unrecorded(const char *path, int fd, const struct stat& st) {
    if (std::optional<paid_entry> e = legacy_marks(path, fd)) return *e;
    if ((st.st_mode & 07777) != 0644) return paid_entry{true, 0, std::nullopt};
    return paid_entry{false, st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0, std::nullopt};
}

} // namespace

std::optional<paid_mark> paid_mark_of(const char *path, const struct stat& st) {
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    paid_entry e;
    int err = read_paid_entry(paid_key_of(path), e);
    if (err == 0) return mark_of(e);
    if (err != ENOENT) error_log("Err: the paid record of %s could not be read: %s", path, strerror(err));
    return mark_of(unrecorded(path, -1, st));
}

std::optional<uint64_t> paid_size(const char *path, const struct stat& st) {
    std::optional<paid_mark> m = paid_mark_of(path, st);
    return m ? std::optional<uint64_t>(m->bytes) : std::nullopt;
}

int mark_unpaid(int fd) { return write_paid_entry(paid_key_of(fd), paid_entry{true, 0, std::nullopt}); }

int hold_paid_size(int fd, const struct stat& st) {
    paid_key key = paid_key_of(fd);
    paid_entry e;
    bool legacy = false;
    int err = read_paid_entry(key, e, &legacy);
    if (err == 0) return legacy ? write_paid_entry(key, e) : 0; // it says already what was paid
    if (err != ENOENT) return err;
    return write_paid_entry(key, unrecorded(nullptr, fd, st));
}

namespace {

// What the live paid_marks_batch gathered: the path (for the log) and the
// record.
struct gathered_mark {
    std::string path;
    paid_key key;
    paid_entry entry;
};
int batch_depth;
std::vector<gathered_mark> gathered;

void write_mark(const char *path, const paid_key& key, const paid_entry& e) {
    int err = write_paid_entry(key, e);
    if (err == 0) return;
    int drop_err = drop_paid_entry(key);
    error_log("Err: %s could not be recorded as paid for %llu bytes (%s): %s", path,
              static_cast<unsigned long long>(e.bytes), strerror(err),
              drop_err ? "its old record stays" : "counted as paid whole");
}

} // namespace

void mark_paid(const char *path, const paid_mark& m) {
    paid_entry e{false, m.bytes, m.credits_kb};
    if (batch_depth) gathered.push_back({path, paid_key_of(path), e});
    else write_mark(path, paid_key_of(path), e);
}

paid_marks_batch::paid_marks_batch() { ++batch_depth; }

paid_marks_batch::~paid_marks_batch() {
    if (--batch_depth > 0) return;
    std::vector<gathered_mark> marks;
    marks.swap(gathered);
    if (marks.empty()) return;
    std::vector<std::pair<paid_key, paid_entry>> entries;
    entries.reserve(marks.size());
    for (const gathered_mark& g : marks) entries.emplace_back(g.key, g.entry);
    if (write_paid_entries(entries) == 0) return;
    for (const gathered_mark& g : marks) write_mark(g.path.c_str(), g.key, g.entry);
}

int copy_paid_marks(int from_fd, int to_fd) {
    paid_entry e;
    int err = read_paid_entry(paid_key_of(from_fd), e);
    if (err == ENOENT) {
        // The copy loses what an older build marked on the source; else it
        // counts by its mode, as the source did.
        std::optional<paid_entry> legacy = legacy_marks(nullptr, from_fd);
        return legacy ? write_paid_entry(paid_key_of(to_fd), *legacy) : 0;
    }
    if (err) return err;
    return write_paid_entry(paid_key_of(to_fd), e);
}

namespace {

void drop_if_gone(int fd, const paid_key& key) {
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_nlink != 0) return; // another name keeps the file
    if (int err = drop_paid_entry(key))
        error_log("Err: the paid record of a removed file could not be dropped: %s", strerror(err));
}

} // namespace

void forget_paid(int fd) { drop_if_gone(fd, paid_key_of(fd)); }

int unlink_paid(int dirfd, const char *name) {
    kv::unique_fd held(openat(dirfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    paid_key key = held.ok() ? paid_key_of(held.get(), dirfd, name) : paid_key{};
    int rc = unlinkat(dirfd, name, 0);
    if (rc == 0 && key.ok()) {
        int saved = errno;
        drop_if_gone(held.get(), key);
        errno = saved;
    }
    return rc;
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
