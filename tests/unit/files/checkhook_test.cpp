// The pre-creation and pre-deletion checks of MKD, RMD and DELE in a driven
// session: the chosen program's output lines and its exit status.
#include "session_fixture.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

std::string script(const scratch_site& site, const std::string& name, const std::string& body) {
    std::string p = site.dir + "/" + name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    chmod(p.c_str(), 0755);
    return p;
}

// The site's configuration, written after the site exists so that lines can
// name its paths.
void configure(const scratch_site& site, const std::vector<std::string>& lines) {
    std::ofstream f(site.dir + "/korvex.conf");
    for (const auto& l : lines) f << l << "\n";
}

bool exists(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

TEST(CheckHooks, PreDirCheckDecidesByExitStatus) {
    scratch_site site;
    std::string d = site.dir;
    auto args = script(site, "args.sh", "echo \"#0$1 in $2\"\necho \"bad $1\"\nexit $(cat " + d + "/status)");
    configure(site, {"makedir /* *", "pre_dir_check " + d + "/missing.sh " + site.home + "/plain",
                     "pre_dir_check " + args});
    // (status, final reply string, created)
    struct { const char *status; int number; bool made; } cases[] = {
        {"2", 560, false}, {"1", 561, false}, {"0", 13, true}};
    driven_session s(site.session(true));
    for (const auto& c : cases) {
        std::ofstream(d + "/status") << c.status << "\n";
        auto r = s.cmd("MKD new" + std::string(c.status));
        ASSERT_EQ(r.size(), 3u) << c.status;
        // Every line carries the code of the reply that ends it.
        std::string code = c.made ? "257" : "550";
        EXPECT_EQ(r[0], code + "- new" + std::string(c.status) + " in " + site.home);
        EXPECT_EQ(r[1], code + "- bad new" + std::string(c.status));
        EXPECT_TRUE(is_string_reply(r, c.made ? 257 : 550, c.number)) << c.status;
        EXPECT_EQ(exists(site.path("new" + std::string(c.status))), c.made);
    }
    // The first line whose pattern matches is chosen; a missing script
    // means no check at all.
    EXPECT_EQ(s.cmd("MKD plain").size(), 1u);
    EXPECT_TRUE(exists(site.path("plain")));
}

TEST(CheckHooks, PreDelCheckRefusesDeletion) {
    scratch_site site;
    auto no = script(site, "no.sh", "echo nope\nexit 2");
    auto broken = script(site, "broken.sh", "exit 7");
    configure(site, {"delete /* *", "pre_del_check " + no + " " + site.home + "/keep*",
                     "pre_del_check " + broken + " " + site.home + "/odd*"});
    for (const char *f : {"keep.txt", "odd.txt", "free.txt"}) site.write(f, "x");
    mkdir(site.path("keepdir").c_str(), 0755);
    driven_session s(site.session(true));
    EXPECT_EQ(s.cmd("DELE keep.txt"), (std::vector<std::string>{"550- nope", "550 Denied by delscript."}));
    EXPECT_EQ(s.cmd("RMD keepdir").back(), "550 Denied by delscript.");
    EXPECT_EQ(s.cmd("DELE odd.txt").back(), "550 Delscript could not be executed!.");
    EXPECT_TRUE(exists(site.path("keep.txt")) && exists(site.path("keepdir")) && exists(site.path("odd.txt")));
    EXPECT_EQ(reply_code(s.cmd("DELE free.txt")), 250);
    EXPECT_FALSE(exists(site.path("free.txt")));
}

} // namespace
