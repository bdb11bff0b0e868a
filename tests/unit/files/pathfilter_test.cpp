/*
 * Checks fn_check against path-filter lines loaded from a temporary config: a line names a group,
 * a path, an allow expression and deny expressions, and a refused name writes a reply starting
 * "553 ", captured by reply_capture.
 */
#include "accounts/userrec.h"
#include "capture.h"
#include "process/config.h"
#include "process/util.h"
#include "files/pathfilter.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <string>

namespace {

void load_config(const std::string& text) {
    // mkstemp only reserves a unique name; the file is rewritten, the ACL cleared so earlier lines
    // cannot linger, and the file removed once read.
    char tmpl[] = "/tmp/kvpfXXXXXX";
    int fd = mkstemp(tmpl);
    close(fd);
    std::ofstream(tmpl) << text;
    cleanup_acl();
    ASSERT_TRUE(readacl(tmpl));
    unlink(tmpl);
}

} // namespace

TEST(PathFilter, GroupLinesAllowAndDeny) {
    load_config("path-filter staff /msg.txt .* ^bad\n"
                "path-filter * /msg.txt ^[A-Za-z0-9._-]*$ ^\\. [.]exe$\n");
    // As group users only the * line applies, whose allow expression admits letters, digits, dot,
    // underscore and hyphen.
    set_field(uf.groups[0], "users");
    struct { const char *path; int ok; } cases[] = {
        {"/site/dir/Good.Name-1", 1},
        {"/site/dir/bad name", 0},   // not allowed
        {"/site/dir/.hidden", 0},    // denied
        {"/site/dir/setup.exe", 0},  // denied
        {"badname", 1},              // the staff line does not apply to this user
    };
    for (const auto& c : cases) {
        int ok;
        std::string out;
        {
            reply_capture cap;
            ok = fn_check(c.path);
            out = cap.text();
        }
        EXPECT_EQ(ok, c.ok) << c.path;
        EXPECT_EQ(out.rfind("553 ", 0) == 0, !c.ok) << c.path << ": " << out;
    }
    set_field(uf.groups[0], "staff");
    EXPECT_EQ(fn_check("/x/.hidden"), 1); // staff: allow all, deny ^bad
    cleanup_acl();
}

TEST(PathFilter, BadExpressionRefusesTheName) {
    // An unclosed bracket cannot compile; the name is refused and the reply names the expression
    // followed by ": ".
    load_config("path-filter * /msg.txt [unclosed\n");
    int ok;
    std::string out;
    {
        reply_capture cap;
        ok = fn_check("/a/b");
        out = cap.text();
    }
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(out.rfind("553 [unclosed: ", 0), 0u) << out;
    cleanup_acl();
}

TEST(PathFilter, NoApplicableLinePasses) {
    load_config("path-filter\npath-filter * /m.txt ^x$\n");
    EXPECT_EQ(fn_check("/a/b"), 1); // a line without a group ends the scan
    cleanup_acl();
}
