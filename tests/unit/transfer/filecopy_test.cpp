/*
 * Tests filecopy, kvrename and kvcopy on real files in throwaway /tmp directories, checking
 * content, permission bits and symlinks after each copy or move. tmpdir gives each test a private
 * directory and deletes it on scope exit. write_file, read_file and mode_of set up and inspect
 * files directly. reply_capture collects the reply text sent while it is alive, and failures are
 * checked against that text.
 */
#include "capture.h"
#include "transfer/filecopy.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

struct tmpdir {
    std::string path;
    tmpdir() {
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array and not a
        // string literal.
        char t[] = "/tmp/kvcopyXXXXXX";
        path = mkdtemp(t);
    }
    // remove_all deletes symlinks themselves and not their targets, so the outside directory in
    // the move test survives cleanup of d.
    ~tmpdir() { fs::remove_all(path); }
    // Joins with a slash, so d / "src/a" names a nested path under the temporary directory.
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

void write_file(const std::string& path, const std::string& text, mode_t mode) {
    // The temporary stream is closed at the end of this statement, before chmod. The explicit
    // chmod sets exact bits such as 0600 whatever the umask was at creation.
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Masks st_mode with 07777 to keep permission, setuid, setgid and sticky bits and drop the file
// type. lstat reports a symlink itself, and a missing path yields 0, which never equals an
// expected mode.
mode_t mode_of(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

} // namespace

TEST(FileCopy, EmptyAndPlainFilesKeepTheirMode) {
    tmpdir d;
    write_file(d / "empty", "", 0640);
    write_file(d / "data", std::string(100000, 'x'), 0600);
    struct stat st;
    reply_capture cap;
    ASSERT_EQ(lstat((d / "empty").c_str(), &st), 0);
    // st comes from lstat of the source, so the copy's 0640 has to be taken from that stat.
    EXPECT_EQ(filecopy((d / "empty").c_str(), (d / "empty.copy").c_str(), &st), 1);
    EXPECT_EQ(mode_of(d / "empty.copy"), 0640u);
    ASSERT_EQ(lstat((d / "data").c_str(), &st), 0);
    EXPECT_EQ(filecopy((d / "data").c_str(), (d / "data.copy").c_str(), &st), 1);
    EXPECT_EQ(read_file(d / "data.copy"), std::string(100000, 'x'));
    EXPECT_EQ(mode_of(d / "data.copy"), 0600u);
    // An existing destination is never written into.
    write_file(d / "taken", "keep", 0644);
    // st still holds the stat of data. Because the destination exists, the call returns 0 and
    // leaves the old contents in place.
    EXPECT_EQ(filecopy((d / "data").c_str(), (d / "taken").c_str(), &st), 0);
    EXPECT_EQ(read_file(d / "taken"), "keep");
    // cap has been collecting since it was built, so the 550 reply from the refused copy is found
    // within everything sent so far.
    EXPECT_NE(cap.text().find("550 filecopy, write failed"), std::string::npos);
}

TEST(FileCopy, MoveTreeKeepsModesAndLinksWithoutFollowingThem) {
    tmpdir d, outside;
    write_file(outside / "secret", "outside", 0600);
    fs::create_directories(d / "src/a/b");
    chmod((d / "src/a").c_str(), 0750);
    write_file(d / "src/top.txt", "top", 0644);
    write_file(d / "src/a/b/deep.bin", "deep", 0755);
    // One link points at a file outside the tree and one at "/". Following either would copy or
    // touch content that the move must not reach.
    ASSERT_EQ(symlink((outside / "secret").c_str(), (d / "src/a/link").c_str()), 0);
    ASSERT_EQ(symlink("/", (d / "src/a/root").c_str()), 0);
    reply_capture cap;
    // Printing cap.text() on failure shows the server replies that explain a failed move.
    EXPECT_EQ(kvrename((d / "src").c_str(), (d / "dst").c_str()), 1) << cap.text();
    EXPECT_FALSE(fs::exists(d / "src"));
    EXPECT_EQ(read_file(d / "dst/top.txt"), "top");
    EXPECT_EQ(read_file(d / "dst/a/b/deep.bin"), "deep");
    EXPECT_EQ(mode_of(d / "dst/a"), 0750u);
    EXPECT_EQ(mode_of(d / "dst/a/b/deep.bin"), 0755u);
    EXPECT_TRUE(fs::is_symlink(d / "dst/a/link"));
    // read_symlink returns the stored target text, so an unchanged absolute target proves the link
    // was recreated rather than resolved.
    EXPECT_EQ(fs::read_symlink(d / "dst/a/link"), outside / "secret");
    EXPECT_TRUE(fs::is_symlink(d / "dst/a/root"));
    EXPECT_EQ(read_file(outside / "secret"), "outside"); // the link target is untouched
}

TEST(FileCopy, MoveOntoAPlainFileIsRefused) {
    tmpdir d;
    fs::create_directories(d / "src");
    write_file(d / "src/f", "f", 0644);
    write_file(d / "dst", "plain", 0644);
    reply_capture cap;
    // A plain file at the destination refuses the whole move with 0, and the source tree stays
    // intact.
    EXPECT_EQ(kvrename((d / "src").c_str(), (d / "dst").c_str()), 0);
    EXPECT_NE(cap.text().find("550 The destination " + (d / "dst") + " already exists but isn't a directory."),
              std::string::npos);
    EXPECT_EQ(read_file(d / "src/f"), "f");
}

TEST(FileCopy, AFailedMoveTakesItsCopyBackAndKeepsTheSource) {
    tmpdir d;
    fs::create_directories(d / "src/a/b");
    write_file(d / "src/a/one", "1", 0644);
    write_file(d / "src/a/b/two", "2", 0644);
    ASSERT_EQ(mkfifo((d / "src/a/b/pipe").c_str(), 0644), 0); // no file: the copy refuses it
    write_file(d / "src/z", "z", 0644);
    reply_capture cap;
    EXPECT_EQ(kvrename((d / "src").c_str(), (d / "dst").c_str()), 0);
    // Exact equality proves the failed move sent one reply line and no per-file messages.
    EXPECT_EQ(cap.text(), "550 filecopy, read failed: Invalid argument.\r\n"); // one reply, one line
    // The partial copy of a and a/b is removed, and every source entry, including the FIFO, is
    // still there.
    EXPECT_FALSE(fs::exists(d / "dst"));
    EXPECT_EQ(read_file(d / "src/a/one"), "1");
    EXPECT_EQ(read_file(d / "src/a/b/two"), "2");
    EXPECT_EQ(read_file(d / "src/z"), "z");
    EXPECT_TRUE(fs::is_fifo(d / "src/a/b/pipe"));
}

TEST(FileCopy, TreeCopyLeavesTheSource) {
    tmpdir d;
    fs::create_directories(d / "src/sub");
    write_file(d / "src/sub/f", "f", 0644);
    // kvcopy returns 1 and, unlike kvrename, leaves the source tree in place.
    EXPECT_EQ(kvcopy((d / "src").c_str(), (d / "dst").c_str()), 1);
    EXPECT_EQ(read_file(d / "dst/sub/f"), "f");
    EXPECT_EQ(read_file(d / "src/sub/f"), "f");
}
