// Pre- and post-command hooks around the commands of a driven session.
#include "session_fixture.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

namespace {

struct hook_site : scratch_site {
    hook_site() : scratch_site({"-misc *"}) {}
    std::string script(const std::string& name, const std::string& body) const {
        std::string p = dir + "/" + name;
        std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
        chmod(p.c_str(), 0755);
        return p;
    }
    std::string post_log() const {
        std::ifstream f(dir + "/post.log");
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
};

// Hook records as the start-up builds them from `cscript` lines, in order.
void add_hook(const char *cmd, const std::string& path, int when) {
    auto *h = new cscript_rec{};
    snprintf(h->cmd, sizeof h->cmd, "%s", cmd);
    snprintf(h->path, sizeof h->path, "%s", path.c_str());
    h->when = when;
    cscript_rec **tail = &cscript_head;
    while (*tail) tail = &(*tail)->next;
    *tail = h;
}

} // namespace

TEST(Hooks, PreCommandHookAnswersOrRefuses) {
    hook_site site;
    auto refuse = site.script("refuse.sh", "echo '550 first'\necho '550 not now'\nexit 1");
    auto note = site.script("note.sh", "echo '250 noted'\nexit 0");
    auto silent = site.script("silent.sh", "exit 3");
    auto own = site.script("own.sh", "echo '214 my own verb'\nexit 1");
    driven_session s([&] {
        site.session(true)();
        add_hook("NOOP", refuse, 1);
        add_hook("SYST", note, 1);
        add_hook("SITE VERS", silent, 1);
        add_hook("XMYVERB", own, 1);
    });
    std::vector<std::string> want = {"550- first", "550 not now"};
    EXPECT_EQ(s.cmd("noop"), want);
    auto r = s.cmd("SYST");
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0], "215- noted"); // under the code of the command's own reply
    EXPECT_TRUE(is_string_reply(r, 215, 213));
    EXPECT_TRUE(is_string_reply(s.cmd("SITE VERS"), 500, 227));
    EXPECT_EQ(s.cmd("XMYVERB").back(), "214 my own verb");
    // A hook for NOOP does not match NOOPX; the line is an unknown verb.
    EXPECT_TRUE(is_string_reply(s.cmd("NOOPX"), 500, 5));
}

TEST(Hooks, PostCommandHookFollowsSuccessfulCommands) {
    hook_site site;
    auto post = site.script("post.sh", "echo \"$1|$2|$3\" >> " + site.dir + "/post.log");
    driven_session s([&] {
        site.session(true)();
        add_hook("SITE VERS", post, 2);
        add_hook("SITE IDLE", post, 2);
    });
    // The hook of a command runs when the next line is awaited.
    EXPECT_TRUE(is_string_reply(s.cmd("site vers"), 200, 194));
    EXPECT_TRUE(is_string_reply(s.cmd("SITE IDLE 0"), 501, 211)); // refused: no hook after it
    EXPECT_TRUE(is_string_reply(s.cmd("NOOP"), 200, 9));
    EXPECT_EQ(site.post_log(), "SITE VERS|tester|users\n");
}
