// What a file was paid, as the root-owned record store keeps it.
#include "accounts/paidstore.h"
#include "accounts/price.h"

#include "temp_site.h"
#include "process/sys/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

class PaidStore : public TempSite {
protected:
    std::string file(const std::string& name, const char *bytes, mode_t mode = 0644) {
        std::string p = dir + "/" + name;
        kv::unique_fd fd(open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode));
        EXPECT_TRUE(fd.ok());
        fchmod(fd.get(), mode);
        EXPECT_EQ(write(fd.get(), bytes, strlen(bytes)), static_cast<ssize_t>(strlen(bytes)));
        return p;
    }
    std::optional<paid_mark> paid(const std::string& p) {
        struct stat st;
        if (lstat(p.c_str(), &st) != 0) return std::nullopt;
        return paid_mark_of(p.c_str(), st);
    }
    std::optional<uint64_t> bytes(const std::string& p) {
        std::optional<paid_mark> m = paid(p);
        return m ? std::optional<uint64_t>(m->bytes) : std::nullopt;
    }
    void SetUp() override {
        TempSite::SetUp();
        if (geteuid() != 0) GTEST_SKIP() << "the store is root's";
    }
};

} // namespace

// A resume holds what the file had before its first byte, a second one
// keeps it; the record travels with a copy and says what was earned; the
// mode and extended attributes the file's uid can change count for nothing.
TEST_F(PaidStore, WhatAFileWasPaid) {
    std::string p = file("f", "0123456789"), copy = file("g", "01234567890123456789");
    EXPECT_EQ(bytes(p), std::optional<uint64_t>(10)); // no record: complete, so paid whole
    kv::unique_fd fd(open(p.c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
    struct stat st;
    fstat(fd.get(), &st);
    EXPECT_EQ(hold_paid_size(fd.get(), st), 0);
    ASSERT_EQ(write(fd.get(), "0123456789", 10), 10);
    EXPECT_EQ(bytes(p), std::optional<uint64_t>(10)); // the growth earned nothing
    fstat(fd.get(), &st);
    EXPECT_EQ(hold_paid_size(fd.get(), st), 0);
    EXPECT_EQ(bytes(p), std::optional<uint64_t>(10));
    mark_paid(p.c_str(), paid_mark{20, 0}); // paid at ratio 0
    {
        kv::unique_fd out(open(copy.c_str(), O_RDWR | O_CLOEXEC));
        EXPECT_EQ(copy_paid_marks(fd.get(), out.get()), 0);
    }
    for (const std::string& f : {p, copy}) {
        ASSERT_TRUE(paid(f)) << f;
        EXPECT_EQ(paid(f)->bytes, 20u);
        EXPECT_EQ(paid(f)->credits_kb, std::optional<int64_t>(0)) << f;
    }
    fchmod(fd.get(), 0755);
    fsetxattr(fd.get(), "user.korvex.unpaid", "", 0, 0);
    EXPECT_EQ(bytes(p), std::optional<uint64_t>(20)); // its record says it, not what its uid can set
    EXPECT_EQ(mark_unpaid(fd.get()), 0);
    fchmod(fd.get(), 0644);
    EXPECT_EQ(bytes(p), std::nullopt);
    paid_key key = paid_key_of(p.c_str());
    std::string other = dir + "/f2";
    ASSERT_EQ(link(p.c_str(), other.c_str()), 0);
    paid_entry e;
    EXPECT_EQ(unlink_paid(AT_FDCWD, p.c_str()), 0);
    EXPECT_EQ(read_paid_entry(key, e), 0); // its other name keeps the file, and so its record
    // The last name goes through a directory held O_PATH, as WIPE holds it.
    kv::unique_fd d(open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    EXPECT_EQ(unlink_paid(d.get(), "f2"), 0);
    EXPECT_EQ(read_paid_entry(key, e), ENOENT);
}

// A file removed behind the daemon's back leaves its record; a new file on
// the same inode number is not the file it speaks of.
TEST_F(PaidStore, ANewFileOnAReusedInodeHasNoRecord) {
    std::string p = file("old", "x", 0755);
    struct stat old;
    lstat(p.c_str(), &old);
    {
        kv::unique_fd fd(open(p.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_EQ(mark_unpaid(fd.get()), 0);
    }
    unlink(p.c_str());
    for (int i = 0; i < 200; ++i) {
        std::string n = file("new" + std::to_string(i), "0123456789");
        struct stat st;
        lstat(n.c_str(), &st);
        if (st.st_ino != old.st_ino) continue;
        EXPECT_EQ(bytes(n), std::optional<uint64_t>(10)); // counts by its mode: not the old unpaid record
        return;
    }
    GTEST_SKIP() << "the inode was not reused";
}

// A store directory that others could write is no store: one open to all,
// and one of a user (who could rewrite what was paid).
TEST_F(PaidStore, RefusedWhereOthersCouldWrite) {
    struct {
        mode_t mode;
        uid_t owner;
    } cases[] = {{0777, 0}, {0700, 65534}};
    for (auto c : cases) {
        std::string store = dir + "/paid";
        (void)!system(("rm -rf " + store).c_str());
        ASSERT_EQ(mkdir(store.c_str(), c.mode), 0);
        chmod(store.c_str(), c.mode);
        ASSERT_EQ(chown(store.c_str(), c.owner, 0), 0);
        std::string p = file("f" + std::to_string(c.owner), "x", 0755);
        kv::unique_fd fd(open(p.c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_EQ(mark_unpaid(fd.get()), EPERM) << std::oct << c.mode << " owned by " << std::dec << c.owner;
    }
}
