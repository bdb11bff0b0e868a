// A directory change carries the session into the new directory's stat
// section: hook programs started afterwards see it in SECTION.
#include "session_fixture.h"

#include "process/popen.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

TEST(Cwd, SectionFollowsTheDirectory) {
    scratch_site site;
    mkdir(site.path("Incoming").c_str(), 0755);
    std::string hook = site.dir + "/section.sh";
    std::ofstream(hook) << "#!/bin/sh\necho \"#0$SECTION\"\n";
    chmod(hook.c_str(), 0755);
    std::ofstream(site.dir + "/korvex.conf") << "stat_section DEFAULT /*\n"
                                             << "stat_section INC " << site.home << "/Incoming/*\n"
                                             << "makedir /* *\npre_dir_check " << hook << "\n";
    driven_session s([&] {
        site.session(true)();
        snprintf(envsection, sizeof envsection, "SECTION=DEFAULT");
    });
    EXPECT_EQ(s.cmd("MKD a").front(), "257- DEFAULT");
    EXPECT_EQ(reply_code(s.cmd("CWD Incoming")), 250);
    EXPECT_EQ(s.cmd("MKD b").front(), "257- INC");
    EXPECT_EQ(reply_code(s.cmd("CDUP")), 250);
    EXPECT_EQ(s.cmd("MKD c").front(), "257- DEFAULT");
}

// A session whose time frame has ended is closed at its next directory
// change, after the reply that says so.
TEST(Cwd, EndedTimeFrameClosesTheSession) {
    scratch_site site;
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    int start = (tm.tm_hour + 2) % 24, end = (tm.tm_hour + 3) % 24;
    driven_session s([&] {
        site.session(true)();
        uf.timeframe_start = static_cast<int16_t>(start);
        uf.timeframe_end = static_cast<int16_t>(end);
    });
    EXPECT_EQ(reply_code(s.cmd("PWD")), 257);
    EXPECT_TRUE(is_string_reply(s.cmd("CWD ."), 550, 554));
    EXPECT_TRUE(s.closed());
}
