// HELP, SITE HELP, SITE ALIAS and SITE CDPATH layouts.
#include "control/cmdtab.h"
#include "session_fixture.h"

#include <gtest/gtest.h>

// Lookup is case-sensitive. XCWD shares CWD's token, SITE STAT shares STAT's, and the tables hold
// 56 and 83 named entries before their end marker.
TEST(CommandTables, LookupIsExact) {
    EXPECT_EQ(lookup(cmdtab, "XCWD")->token, lookup(cmdtab, "CWD")->token);
    EXPECT_EQ(lookup(cmdtab, "cwd"), nullptr);
    EXPECT_EQ(lookup(sitetab, "STAT")->token, lookup(cmdtab, "STAT")->token);
    int n = 0, m = 0;
    for (const tab *p = cmdtab; p->name; ++p) ++n;
    for (const tab *p = sitetab; p->name; ++p) ++m;
    EXPECT_EQ(n, 56);
    EXPECT_EQ(m, 83);
}

TEST(CommandTables, HelpListsTheTableInColumns) {
    // Only RULES has a custom-rules right, so it alone appears among the custom commands.
    scratch_site site({"-help *", "site_cmd RULES exec /bin/rules", "site_cmd HIDDEN exec /bin/h",
                       "custom-rules *", "email ops@example.org"});
    driven_session s(site.session(true));
    auto r = s.cmd("HELP");
    ASSERT_EQ(r.size(), 11u);
    // Turns the dash after 214 into a space so the first line can be checked as a complete reply.
    EXPECT_TRUE(is_string_reply({r[0].replace(3, 1, " ")}, 214, 228));
    // Commands run eight to a row in table order, each padded to eight columns.
    EXPECT_EQ(r[1], "   USER    PORT    RETR    MSAM*   ABOR    SITE    RMD     SIZE ");
    EXPECT_EQ(r[4], "   ACCT*   EPRT    MLFL*   ALLO    CWD     HELP    XPWD    PBSZ ");
    EXPECT_EQ(r[7], "   QUIT    MODE    MSOM*   RNTO    NLST    XMKD    STOU    SSCN ");
    EXPECT_EQ(r[9], "214-   rules");
    EXPECT_TRUE(is_string_reply(r, 214, 230));

    // HELP SITE, its lowercase form with a trailing space, and SITE HELP all give the same 25
    // lines, four names to a row.
    for (const char *l : {"HELP SITE", "HELP site ", "SITE HELP"}) {
        r = s.cmd(l);
        ASSERT_EQ(r.size(), 25u) << l;
        EXPECT_EQ(r[1], "   CHMOD           HELP            CHANGE          GPWD ");
        EXPECT_EQ(r[21], "   VERS            DELIP           GPWK ");
    }
    EXPECT_TRUE(is_string_reply(s.cmd("HELP retr"), 214, 232));
    EXPECT_TRUE(is_string_reply(s.cmd("HELP ACCT"), 214, 233));
    EXPECT_TRUE(is_string_reply(s.cmd("HELP SITE WHO"), 214, 232));
    EXPECT_TRUE(is_string_reply(s.cmd("HELP XYZZY"), 502, 231));
    EXPECT_TRUE(is_string_reply(s.cmd("SITE HELP who"), 214, 232));
}

TEST(CommandTables, HelpSiteNeedsTheRight) {
    scratch_site site;
    driven_session s(site.session(true));
    // Without a -help line, HELP SITE and SITE HELP are refused with 200 22, yet plain HELP still
    // answers 214.
    EXPECT_TRUE(is_string_reply(s.cmd("HELP SITE"), 200, 22));
    EXPECT_TRUE(is_string_reply(s.cmd("SITE HELP"), 200, 22));
    EXPECT_EQ(reply_code(s.cmd("HELP")), 214);
}

TEST(CommandTables, SiteHelpPrefersTheHelpPage) {
    scratch_site site({"-help *"});
    site.write("../ftp-data/help/site.help", "x\n");
    driven_session s(site.session(true));
    // A help/site.help page replaces the built-in list.
    EXPECT_TRUE(is_string_reply(s.cmd("SITE HELP"), 200, 187));
}

TEST(CommandTables, AliasAndCdpath) {
    // Neither broken, which has no path, nor after, which follows it, appears in the list; names
    // are padded to the width of incoming.
    scratch_site site({"-dirs *", "alias incoming /site/incoming", "alias x /site/x", "alias broken",
                       "alias after /site/after", "cdpath /site", "cdpath /site/archive"});
    driven_session s(site.session(true));
    auto r = s.cmd("SITE ALIAS");
    const std::vector<std::string> list = {r[0], "   incoming /site/incoming", "   x        /site/x", "214 "};
    EXPECT_EQ(r, list);
    EXPECT_TRUE(is_string_reply({r[0].replace(3, 1, " ")}, 214, 239));
    EXPECT_TRUE(is_string_reply(s.cmd("SITE ALIAS incoming"), 214, 237));
    // Alias names match only in their own case.
    EXPECT_TRUE(is_string_reply(s.cmd("SITE ALIAS INCOMING"), 502, 238));
    r = s.cmd("SITE CDPATH");
    const std::vector<std::string> paths = {r[0], "  /site", "  /site/archive", "214 "};
    EXPECT_EQ(r, paths);
    // CDPATH with an argument is refused with 500 5.
    EXPECT_TRUE(is_string_reply(s.cmd("SITE CDPATH x"), 500, 5));
}
