/*
 * Exercises the group administration commands on a scratch site built by the GroupSite fixture. It
 * covers name and gid checks, adding, describing, renaming and deleting groups, and changing
 * group-file fields for one group, several groups or all of them. Each command runs on a writable
 * copy of its text while reply_capture collects descriptor 1, and reply_lines splits what was
 * written into reply lines. The tests then read the group list, the groups/ files and sysop.log
 * back from disk, and check that no .lock file was left behind. Rows within one test share the
 * files on disk, so later rows see what earlier rows wrote.
 */
#include "admin/groupedit.h"
#include "accounts/grouprec.h"
#include "capture.h"
#include "group_site.h"
#include "reply_numbers.h"
#include "accounts/groupfile.h"
#include "accounts/userlock.h"
#include "admin/gfchange.h"
#include "accounts/membership.h"

#include <vector>

namespace {

using lines = std::vector<std::string>;

class GroupEdit : public GroupSite {
protected:
    // Every test starts with boss acting with flags 1 and a DEFAULT stat section. It also has
    // three group files: Staff with slots 3, users with only a GROUP line, and default.group,
    // which the add test shows is the template new groups are copied from.
    void SetUp() override {
        GroupSite::SetUp();
        config("stat_section DEFAULT /*\n");
        set_field(uf.name, "boss");
        set_field(uf.flags, "1");
        put("users/boss", "FLAGS 1\n");
        put("groups/Staff", "GROUP Staff\nSLOTS 3 0 0 0\nGROUPNFO The staff\nSIMULT 0\n");
        put("groups/users", "GROUP users\n");
        put("groups/default.group", "GROUP template\nSLOTS 5 1 1 100\nSIMULT 2\n");
    }
    // The commands take a non-const char*, so the text is copied into a string whose buffer they
    // can write. 200 is the reply code that every reply line in these tests carries.
    template <class F> lines run(F fn, const std::string &text) {
        std::string t = text;
        reply_capture cap;
        fn(200, t.data());
        return reply_lines(cap.text());
    }
    // Same as run, but for gfchange; a nonzero quiet silences its refusals, as the quiet 5x row
    // below shows with an empty result.
    lines change(const std::string &text, int quiet = 0) {
        std::string t = text;
        reply_capture cap;
        gfchange(200, t.data(), quiet);
        return reply_lines(cap.text());
    }
    // Loads the group file into the shared gf record and returns slots, leech_slots,
    // allotment_slots, max_allotment_size and max_logins in that order, so Staff from SetUp reads
    // "3 0 0 0 0".
    std::string slots_of(const char *group) {
        EXPECT_EQ(load_groupfile(group), 0) << group;
        return std::to_string(gf.slots) + " " + std::to_string(gf.leech_slots) + " " +
               std::to_string(gf.allotment_slots) + " " + std::to_string(gf.max_allotment_size) + " " +
               std::to_string(gf.max_logins);
    }
};

TEST_F(GroupEdit, NewNamesAndGids) {
    // 0 accepts a name. 2 is for an empty name or one longer than fifteen characters. 1 is for
    // whitespace, colons, path parts, the template name and a .LOCK suffix.
    struct { const char *name; int result; } names[] = {
        {"Sales", 0}, {"fifteen_chars_x", 0}, {"sixteen_chars_xx", 2}, {"", 2}, {"a b", 1}, {"a:b", 1},
        {"a\tb", 1}, {"../x", 1}, {"..", 1}, {"default.group", 1}, {"x.LOCK", 1},
    };
    for (auto &n : names) EXPECT_EQ(check_new_name(n.name), n.result) << n.name;

    // Builds gr_entry records named g<gid> in the order given and passes find_new_gid pointers to
    // them, as a parsed group list would.
    auto gid_for = [](std::vector<int> gids, const char *name, int *gid) {
        std::vector<gr_entry> entries;
        for (int g : gids) entries.push_back(gr_entry{"g" + std::to_string(g), "", g, 0});
        std::vector<const gr_entry *> list;
        for (auto &e : entries) list.push_back(&e);
        return find_new_gid(list, name, gid);
    };
    int gid = 0;
    // While the top is free, the new gid is the largest taken one plus 100: 500 gives 600.
    EXPECT_EQ(gid_for({100, 200, 500}, "new", &gid), 0);
    EXPECT_EQ(gid, 600);
    EXPECT_EQ(gid_for({500, 100, 200}, "new", &gid), 0); // file order decides
    EXPECT_EQ(gid, 600);
    EXPECT_EQ(gid_for({60000}, "new", &gid), 0); // the top taken: lowest free
    EXPECT_EQ(gid, 100);
    // With 60000 taken, the search climbs from 100 in steps of 100. Here 100 and 200 are taken, so
    // 300 comes back, and 65000 above the top changes nothing.
    EXPECT_EQ(gid_for({100, 60000, 200, 65000}, "new", &gid), 0);
    EXPECT_EQ(gid, 300);
    // A name that already exists gives 1.
    EXPECT_EQ(gid_for({100}, "g100", &gid), 1);
    // Every step of 100 from 100 to 60000 is taken, so no gid is left to hand out and the result
    // is 1.
    std::vector<int> all;
    for (int g = 100; g <= 60000; g += 100) all.push_back(g);
    EXPECT_EQ(gid_for(all, "new", &gid), 1);
}

TEST_F(GroupEdit, AddGroup) {
    // Colons are dropped from the name and the description alike, giving Sales and "Big Team". The
    // gid 201 is Staff's 101 plus 100.
    EXPECT_EQ(run(groupadd, "Sa:les Big: Team"), (lines{"200 322"}));
    EXPECT_EQ(get("group"), "Staff:The staff:101:\nusers:Default users:100:0\nSales:Big Team:201:\n");
    // The new file is the default.group template with its GROUP line naming who added it and a
    // GROUPNFO line for the description placed after SLOTS.
    EXPECT_EQ(get("groups/Sales"), "GROUP Added by boss\nSLOTS 5 1 1 100\nGROUPNFO Big Team\nSIMULT 2\n");
    // With no description, the name is used in its place; the gid 301 follows Sales's 201.
    EXPECT_EQ(run(groupadd, "fifteen_chars_x"), (lines{"200 322"}));
    EXPECT_NE(get("group").find("fifteen_chars_x:fifteen_chars_x:301:\n"), std::string::npos);
    EXPECT_NE(log("sysop.log").find("'boss' added group (Sales)"), std::string::npos);

    std::string before = get("group");
    // Names that are too long or empty give 333, path-like and reserved names give 317, and a
    // clash with Staff in another case gives 319. Each refusal also sets commandret to 1.
    struct { const char *text; lines out; } refused[] = {
        {"sixteen_chars_xx", {"200 333"}}, {"", {"200 333"}}, {"../evil", {"200 317"}},
        {"default.group", {"200 317"}},    {"staff", {"200 319"}},
    };
    for (auto &r : refused) {
        EXPECT_EQ(run(groupadd, r.text), r.out) << r.text;
        EXPECT_EQ(commandret, 1) << r.text;
    }
    EXPECT_EQ(get("group"), before);
    EXPECT_FALSE(exists("group.lock"));
    // Another live process edits the group file: refused at once.
    put("group.lock", "1");
    // The lock names pid 1, a live process, so groupadd answers 318 and leaves the lock file as it
    // found it.
    EXPECT_EQ(run(groupadd, "Other"), (lines{"200 318"}));
    EXPECT_EQ(get("group.lock"), "1");
    unlink((dir + "/group.lock").c_str());
    unlink((dir + "/groups/default.group").c_str());
    // Without the default.group template, the add fails with 380 and the group list keeps its
    // earlier text.
    EXPECT_EQ(run(groupadd, "Other"), (lines{"200 380"}));
    EXPECT_EQ(get("group"), before);
    // The group list is readable again afterwards.
    char name[24] = "sales";
    EXPECT_EQ(isgroup(name, 0, 0, 0), 1);
}

TEST_F(GroupEdit, DescribeGroup) {
    // staff matches Staff in any case, and the colon is stripped from the new description, which
    // is written to both the group list and the GROUPNFO line.
    EXPECT_EQ(run(groupdesc, "staff New: words"), (lines{"200 329"}));
    EXPECT_NE(get("group").find("Staff:New words:101:\n"), std::string::npos);
    EXPECT_NE(get("groups/Staff").find("GROUPNFO New words\n"), std::string::npos) << get("groups/Staff");
    // A group name with no description gives 331; an unknown group gives 323.
    EXPECT_EQ(run(groupdesc, "Staff"), (lines{"200 331"}));
    EXPECT_EQ(run(groupdesc, "nosuch x"), (lines{"200 323"}));

    // A group administrator describes only the primary group.
    set_field(uf.flags, "2");
    set_field(uf.groups[0], "users");
    set_field(uf.groups[1], "Staff");
    uf.gadmin[1] = 1;
    // Holding the administrator bit for Staff in the second slot does not allow a description
    // change there: 330.
    EXPECT_EQ(run(groupdesc, "Staff admins"), (lines{"200 330"}));
    // users sits in groups[0], so the same user may describe it.
    EXPECT_EQ(run(groupdesc, "users ours"), (lines{"200 329"}));
}

TEST_F(GroupEdit, RenameGroup) {
    // anna holds Staff as administrator and in a private slot, bob has only the lowercase
    // spelling, and the template lists Staff twice.
    put("users/anna", "FLAGS 3\nGROUP users 0\nGROUP Staff 1\nPRIVATE Staff\n");
    put("users/bob", "FLAGS 3\nGROUP staff 0\n");
    put("users/default.user", "FLAGS 3\nGROUP Staff 0\nGROUP Staff 0\n");
    // Only the case changes: allowed; slots follow exactly, templates warn.
    EXPECT_EQ(run(group_rename, "Staff STAFF"),
              (lines{"200- WARNING : The file 'default.user' won't be changed since its a template file!",
                     "200- WARNING : The file 'default.user' won't be changed since its a template file!",
                     "200 335"}));
    // The group list keeps Staff's gid and description under the new name. The group file is
    // renamed with its text unchanged, including the old GROUP line.
    EXPECT_EQ(get("group"), "STAFF:The staff:101:\nusers:Default users:100:0\n");
    EXPECT_FALSE(exists("groups/Staff"));
    EXPECT_EQ(get("groups/STAFF"), "GROUP Staff\nSLOTS 3 0 0 0\nGROUPNFO The staff\nSIMULT 0\n");
    // anna's group slot follows the rename and keeps its administrator bit, while the private slot
    // still reads Staff.
    ASSERT_EQ(load_userfile("anna"), 0);
    EXPECT_STREQ(ug.groups[1], "STAFF");
    EXPECT_EQ(ug.gadmin[1], 1);
    EXPECT_STREQ(ug.private_groups[0], "Staff");
    // Only exact-case matches are rewritten, so bob's lowercase staff stays. The template is never
    // rewritten, only warned about, once for each matching line.
    EXPECT_EQ(get("users/bob"), "FLAGS 3\nGROUP staff 0\n");
    EXPECT_EQ(get("users/default.user"), "FLAGS 3\nGROUP Staff 0\nGROUP Staff 0\n");
    // Neither the user lock nor the group lock may remain once the rename is done.
    EXPECT_FALSE(exists("users/anna.lock"));
    EXPECT_FALSE(exists("groups/Staff.lock"));

    // An empty argument or a missing new name gives 332, users taken in another case gives 319, an
    // unknown group 323, a slash 317 and sixteen characters 333. None of these alters the group
    // list.
    struct { const char *text; lines out; } refused[] = {
        {"", {"200 332"}},           {"STAFF", {"200 332"}},          {"STAFF USERS", {"200 319"}},
        {"nosuch x", {"200 323"}},   {"STAFF a/b", {"200 317"}},      {"STAFF sixteen_chars_xx", {"200 333"}},
    };
    std::string before = get("group");
    for (auto &r : refused) EXPECT_EQ(run(group_rename, r.text), r.out) << r.text;
    EXPECT_EQ(get("group"), before);
}

TEST_F(GroupEdit, DeleteGroup) {
    // anna's passwd gid 101 is Staff's gid, so Staff is someone's primary group and is kept with
    // 324.
    put("passwd", "anna:x:101:101:01-01-26:/site:/bin/false\n");
    put("groups/Other", "GROUP Other\n");
    put("group", "Staff:The staff:101:\nusers:Default users:100:0\nOther:o:200:\n");
    EXPECT_EQ(run(groupdel, "staff"), (lines{"200 324"})); // anna's primary group
    EXPECT_EQ(run(groupdel, "nosuch"), (lines{"200 323"}));
    // other matches Other in any case, and both its line and its groups/ file are removed with
    // 326.
    EXPECT_EQ(run(groupdel, "other"), (lines{"200 326"}));
    EXPECT_EQ(get("group"), "Staff:The staff:101:\nusers:Default users:100:0\n");
    EXPECT_FALSE(exists("groups/Other"));
    // Restores the Other line while its group file stays deleted, so the next delete meets a
    // missing file.
    put("group", "Staff:The staff:101:\nusers:Default users:100:0\nOther:o:200:\n");
    // The line goes even when its account file is already gone.
    EXPECT_EQ(run(groupdel, "Other"), (lines{"200- Unable to remove the groupfile for Other.", "200 326"}));
    EXPECT_EQ(get("group"), "Staff:The staff:101:\nusers:Default users:100:0\n");
}

TEST_F(GroupEdit, GroupChangeFields) {
    // Rows run in order against the same Staff file, so each after column is the state left by all
    // the rows before it. Numbers take C prefixes, so 0x10 stores 16.
    struct { const char *text; const char *last; const char *after; } cases[] = {
        {"Staff slots -1", "200 7", "-1 0 0 0 0"},
        {"Staff slots 0x10", "200 7", "16 0 0 0 0"},
        {"staff slots 32767", "200 7", "32767 0 0 0 0"}, // stored spelling
        {"Staff slots 70000", "200 430", "32767 0 0 0 0"}, // no 16-bit counter holds it
        {"Staff slots -32769", "200 430", "32767 0 0 0 0"},
        {"Staff max_logins 0x10000", "200 430", "32767 0 0 0 0"},
        {"Staff slots 5x", "200 430", "32767 0 0 0 0"},
        {"Staff slots 99999999999999999999", "200 430", "32767 0 0 0 0"},
        {"Staff leech_slots -2", "200 7", "32767 -2 0 0 0"},
        {"Staff allot_slots 3", "200 7", "32767 -2 3 0 0"},
        {"Staff max_allot_size 1048576", "200 7", "32767 -2 3 1048576 0"},
        {"Staff max_logins 2", "200 7", "32767 -2 3 1048576 2"},
        {"Staff comment A  new   one", "200 7", "32767 -2 3 1048576 2"},
        {"nosuch slots 1", "200 323", nullptr},
        {"default.group slots 1", "200 323", nullptr},
        {"Staff slots", "200 416", nullptr},
        {"", "200 339", nullptr},
    };
    // A refused value keeps the previous counters. 70000 and -32769 fall outside a signed 16-bit
    // counter, 0x10000 is 65536, and 5x or twenty digits are not whole numbers.
    for (auto &c : cases) {
        EXPECT_EQ(change(c.text).back(), c.last) << c.text;
        if (c.after) {
            EXPECT_EQ(slots_of("Staff"), c.after) << c.text;
        }
        EXPECT_FALSE(exists("groups/Staff.lock")) << c.text;
    }
    // gf was last filled by slots_of after the comment row, and the double spaces in that comment
    // were squeezed to single ones.
    EXPECT_STREQ(gf.comment, "A new one");
    // The log quotes the old and new values: the hex row's 16 and the 32767 that replaced it.
    EXPECT_NE(log("sysop.log").find("'boss' changed group slots for 'Staff' from '16' to '32767'"),
              std::string::npos);
    // HELPME prints seven lines before a closing 200 7.
    lines help = change("HELPME");
    EXPECT_EQ(help.size(), 8u);
    EXPECT_EQ(help.back(), "200 7");
    // An unknown field name is reported first with 417.
    EXPECT_EQ(change("Staff bogus 1").front(), "200-417");
    // With quiet set, the same refusal writes nothing at all.
    EXPECT_TRUE(change("Staff slots 5x", 1).empty());
    // max_allot_size accepts -1 and writes it back as the 64-bit unsigned value with every bit
    // set.
    EXPECT_EQ(change("Staff max_allot_size -1").back(), "200 7");
    EXPECT_NE(get("groups/Staff").find("SLOTS 32767 -2 3 18446744073709551615\n"), std::string::npos);

    std::string out;
    {
        // One capture spans three calls. The first is a braced list of two groups and an unknown
        // one, the second a list without its closing brace, which gets 530 587, and the third an
        // all-groups change of max_logins.
        std::string t = "{ users Staff nosuch } slots 7";
        reply_capture cap;
        gfchange_mult(t.data());
        t = "{ users slots 7";
        gfchange_mult(t.data());
        t = "max_logins 9";
        gfchange_all(t.data());
        out = cap.text();
    }
    EXPECT_EQ(reply_lines(out), (lines{"200-411", "200-412", "200-412", "200 406", "530 587", "200 586"}));
    // users and Staff both took slots 7 from the list and max_logins 9 from the all-groups call,
    // while Staff's other counters stay as earlier rows left them.
    EXPECT_EQ(slots_of("users"), "7 0 0 0 9");
    EXPECT_EQ(slots_of("Staff"), "7 -2 3 18446744073709551615 9");
    // gfchange_all leaves the template file untouched.
    EXPECT_EQ(get("groups/default.group"), "GROUP template\nSLOTS 5 1 1 100\nSIMULT 2\n");
}

} // namespace
