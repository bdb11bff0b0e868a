/*
 * Checks the group-file layer: one line parsed and formatted, long lines split with backslash
 * continuations and joined back, the list opened and searched, edits made under a lock with a
 * backup, and the lock file taken or broken. The GroupList tests run on the GroupSite fixture,
 * whose put, get and exists helpers work on the files the group code reads and writes. The edit
 * test follows the order lock, open in mode 2, update, close, unlock, and checks both the new file
 * and the group- backup afterwards.
 */
#include "accounts/grp.h"
#include "group_site.h"
#include "accounts/grreader.h"

#include <cerrno>

namespace {

TEST(GroupLine, ParseAndFormat) {
    // Each row gives an input line, whether sgetgrent should accept it, the gid and fourth field
    // it should yield, and the text format_grent should give back. Fields after the fourth are
    // dropped, and a line needs at least three separators and a non-empty gid.
    struct { const char *line; bool ok; int gid, fourth; const char *back; } cases[] = {
        {"staff:The staff:101:", true, 101, 0, "staff:The staff:101:\n"},
        {"staff:The staff:101:5\n", true, 101, 5, "staff:The staff:101:5\n"},
        {"staff:The staff:101:0:more:fields", true, 101, 0, "staff:The staff:101:\n"},
        {"staff::abc:x", true, 0, 0, "staff::0:\n"}, // no number reads as 0
        {"staff:The staff:101", false, 0, 0, ""},     // two separators
        {"staff:The staff::5", false, 0, 0, ""},      // empty gid
    };
    for (auto &c : cases) {
        gr_entry *e = sgetgrent(c.line);
        ASSERT_EQ(e != nullptr, c.ok) << c.line;
        if (!e) continue;
        EXPECT_EQ(e->gr_gid, c.gid) << c.line;
        EXPECT_EQ(e->gr_count, c.fourth) << c.line;
        // A fourth field of 0 formats as an empty trailing field, so "101:0" comes back as "101:".
        EXPECT_EQ(format_grent(*e), c.back) << c.line;
    }
}

TEST(GroupLine, LongLinesBreakAndJoin) {
    std::string nine(9000, 'x');
    // Worked numbers: 9000 characters come out as 8189, a backslash and newline, then the
    // remaining 811 (8189 + 811 = 9000). A line that is already short passes through unchanged.
    std::string out = fputsx_text(nine + "\nshort\n");
    EXPECT_EQ(out, std::string(8189, 'x') + "\\\n" + std::string(811, 'x') + "\nshort\n");
    std::string twenty(20000, 'y');
    out = fputsx_text(twenty + "\n");
    EXPECT_EQ(out.substr(8189, 2), "\\\n");
    // The second break sits 8188 characters after the first one's two-character marker, so later
    // pieces are one character shorter than the first.
    EXPECT_EQ(out.substr(8191 + 8188, 2), "\\\n");

    FILE *f = tmpfile();
    // fgetsx must join the continued pieces into one line without its newline, read the following
    // line separately, and return false at end of file.
    fputs((fputsx_text(nine + "\n") + "next\n").c_str(), f);
    rewind(f);
    std::string line;
    ASSERT_TRUE(fgetsx(f, line));
    EXPECT_EQ(line, nine);
    ASSERT_TRUE(fgetsx(f, line));
    EXPECT_EQ(line, "next");
    EXPECT_FALSE(fgetsx(f, line));
    fclose(f);
}

class GroupList : public GroupSite {};

TEST_F(GroupList, OpenModesAndLocate) {
    // A writable array, because a successful gr_locate writes the stored spelling ("Staff") back
    // into it.
    char name[] = "staff";
    errno = 0;
    // Searching before any gr_open must fail with EINVAL rather than opening the file itself, and
    // gr_next must give nothing.
    EXPECT_EQ(gr_locate(name), nullptr); // no implicit open
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(gr_next(), nullptr);
    EXPECT_EQ(gr_open(2), 0); // read-write needs the lock
    ASSERT_EQ(gr_open(0), 1);
    EXPECT_EQ(gr_open(0), 0); // already open
    const gr_entry *e = gr_locate(name);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(name, "Staff");
    EXPECT_EQ(e->gr_gid, 101);
    char none[] = "nobody";
    EXPECT_EQ(gr_locate(none), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_STREQ(getgroup(100), "users");
    // An unknown gid comes back as its number padded to eight characters: three digits and five
    // spaces.
    EXPECT_STREQ(getgroup(555), "555     ");
}

TEST_F(GroupList, EditKeepsOtherLinesAndBacksUp) {
    std::string longdesc(9000, 'd');
    // The file holds a comment, a malformed line and a 9000-character field that forces a
    // continuation; the edit must keep all three as they are.
    std::string before = "# groups of the site\nStaff:The staff:101:\nbroken:x\nbig:" + longdesc + ":102:7\n";
    put("group", fputsx_text(before));
    ASSERT_EQ(gr_lock(), 1);
    EXPECT_TRUE(exists("group.lock"));
    ASSERT_EQ(gr_open(2), 1);
    gr_entry e{"Staff", "Staff and friends", 101, 3};
    ASSERT_EQ(gr_update(&e), 1);
    gr_entry added{"new", "", 103, 0};
    ASSERT_EQ(gr_update(&added), 1);
    EXPECT_EQ(gr_remove("nobody"), 0);
    ASSERT_EQ(gr_close(), 1);
    ASSERT_EQ(gr_unlock(), 1);
    EXPECT_FALSE(exists("group.lock"));
    // The backup holds the file exactly as it was before the edit.
    EXPECT_EQ(get("group-"), fputsx_text(before));
    // Staff's line is replaced where it stood, the new entry is appended at the end, and removing
    // an absent name returns 0 and changes nothing.
    EXPECT_EQ(get("group"), fputsx_text("# groups of the site\nStaff:Staff and friends:101:3\nbroken:x\nbig:" +
                                        longdesc + ":102:7\nnew::103:\n"));
    // The long line reads back whole.
    gr_entry *big = getgroupid(102);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->gr_passwd, longdesc);
    EXPECT_EQ(getgroupid(999), nullptr);
}

TEST_F(GroupList, LockRespectsLiveHolderAndBreaksStale) {
    // The lock file holds a pid. The parent is alive, so the lock is refused with EEXIST and no
    // per-process temporary file is left behind. A dead holder's lock is taken over.
    put("group.lock", std::to_string(getppid()));
    errno = 0;
    EXPECT_EQ(gr_lock(), 0);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_FALSE(exists("group." + std::to_string(getpid())));
    put("group.lock", std::to_string(dead_pid()));
    EXPECT_EQ(gr_lock(), 1);
    EXPECT_EQ(gr_unlock(), 1);
}

} // namespace
