// The pre- and post-upload hook programs: which line applies, what the
// program is given, how its output and exit status are answered.
#include "transfer/uploadhooks.h"

#include "capture.h"
#include "reply_numbers.h"
#include "temp_site.h"

#include <gtest/gtest.h>

namespace {

using lines = std::vector<std::string>;

// TempSite supplies dir, put, get and config. The helpers below turn a shell body into a hook that
// records its arguments.
class UploadHooks : public TempSite {
protected:
    std::string script(const std::string& name, const std::string& body) {
        // The script first writes "$@" to <name>.args, space-joined with a newline, and then runs
        // body. chmod 0755 lets it be executed.
        std::string p = put(name, "#!/bin/sh\necho \"$@\" > " + dir + "/" + name + ".args\n" + body + "\n");
        chmod(p.c_str(), 0755);
        return p;
    }
    std::string args(const std::string& name) { return get(name + ".args"); }
    // cap lives inside the inner braces, so its text is taken while it still exists and capture
    // ends before the lines are split.
    template <class F> lines replies(F&& f) {
        std::string out;
        {
            reply_capture cap;
            f();
            out = cap.text();
        }
        return reply_lines(out);
    }
};

} // namespace

TEST_F(UploadHooks, FirstApplicableLineChoosesTheProgram) {
    struct Case {
        const char *conf, *path, *program;
    } cases[] = {
        {"pre_check /one /mp3/*\npre_check /two\n", "/site/x.zip", "/two"},
        {"pre_check /one /site/*\npre_check /two\n", "/site/x.zip", "/one"},
        {"pre_check\npre_check /two\n", "/site/x.zip", ""},
        {"pre_check /one /mp3/*\n", "/site/x.zip", ""},
        {"pre_check /one /SITE/*\n", "/site/x.zip", ""}, // globs are case-sensitive
    };
    for (const auto& c : cases) {
        // Each case loads its own configuration before selecting.
        config(c.conf);
        EXPECT_EQ(select_upload_hook("pre_check", c.path), c.program) << c.conf;
    }
}

TEST_F(UploadHooks, PreCheckRelaysOutputAndExitStatusDecides) {
    struct Case {
        const char *body, *path;
        int result;
        lines out;
        const char *args;
    } cases[] = {
        // The lines wait for the reply that ends them, and take its code.
        {"echo '#0 ok'; exit 0", "/site/rel/a.zip", 0, {"150-  ok", "150 go"}, "a.zip /site/rel\n"},
        {"echo 'not here'; exit 1", "/site/rel/a.zip", 1, {"553- not here", "553 56"}, "a.zip /site/rel\n"},
        {"exit 3", "/site/rel/a.zip", 1, {"553 55"}, "a.zip /site/rel\n"},
        {"exit 0", "plain.zip", 0, {"150 go"}, "plain.zip /\n"},
    };
    for (const auto& c : cases) {
        std::string p = script("pre", c.body);
        config("pre_check " + p + "\n");
        int result = -1;
        EXPECT_EQ(replies([&] {
                      result = run_pre_check(c.path);
                      if (result == 0) reply(150, "go");
                  }),
                  c.out)
            << c.body;
        EXPECT_EQ(result, c.result) << c.body;
        EXPECT_EQ(args("pre"), c.args) << c.body;
    }
    config("pre_check " + dir + "/missing\n");
    // A configured program that does not exist does not block the upload, and the result is 0.
    EXPECT_EQ(run_pre_check("/site/a.zip"), 0);
}

TEST_F(UploadHooks, PostCheckGetsTheCrcAndReturnsItsStatus) {
    std::string p = script("post", "echo tested; exit 2");
    config("post_check " + p + " /site/*\n");
    int status = -1;
    // The third argument 1 relays the hook's output as 226- lines, and 0 keeps it silent. The exit
    // status, here 2, is returned either way.
    EXPECT_EQ(replies([&] { status = check_file("/site/rel/a.zip", 0x1A2B, 1); }), (lines{"226- tested"}));
    EXPECT_EQ(status, 2);
    // The CRC is passed as eight upper-case hex digits, zero-padded, so 0x1A2B becomes 00001A2B.
    EXPECT_EQ(args("post"), "a.zip /site/rel 00001A2B\n");
    EXPECT_TRUE(replies([&] { status = check_file("/site/rel/a.zip", 0xDEADBEEF, 0); }).empty());
    EXPECT_EQ(status, 2);
    EXPECT_EQ(args("post"), "a.zip /site/rel DEADBEEF\n");
    EXPECT_EQ(check_file("/other/a.zip", 1, 1), 0); // no line applies
}
