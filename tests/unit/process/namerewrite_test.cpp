// Name rules of new files and directories.
#include "process/namerewrite.h"

#include "temp_site.h"

#include <gtest/gtest.h>

namespace {

class NameRules : public TempSite {};

struct rule_case {
    const char *line; // the file_names line ("" none)
    const char *in;
    const char *out;
};

TEST_F(NameRules, RewriteTheLastComponent) {
    const rule_case cases[] = {
        {"", "/site/My File.ZIP", "/site/My File.ZIP"},
        {"file_names 1 lower [:space:]_", "/site/in/My File.ZIP", "/site/in/My_file.zip"},
        {"file_names 0 upper", "/site/Dir Name/a.b", "/site/Dir Name/A.B"},
        {"file_names 0 keep xNULL", "/site/xaxbx", "/site/ab"},
        {"file_names 0 keep xnull", "/site/xaxbx", "/site/ab"},
        {"file_names 0 keep ab ba", "/site/abba", "/site/baab"},   // each character once
        {"file_names 0 keep a ab", "/site/xyaz", "/site/xy"},      // a lone character ends the name
        {"file_names 0 keep ab ac", "/site/a", "/site/b"},         // the first item decides
        {"file_names 1", "/site/name", "/site/Name"},
        {"file_names 0 lower", "name", "name"},
        // A rule never turns a name into a path, an empty name or a dot name.
        {"file_names 0 keep a/", "/site/..a..a..", "/site/..a..a.."},
        {"file_names 0 keep xNULL", "/site/xxx", "/site/xxx"},
        {"file_names 0 keep xNULL", "/site/.x.", "/site/.x."},
        {"file_names 0 keep xNULL", "/site/x.", "/site/x."},
    };
    for (const auto& c : cases) {
        // Only the first line of the key counts.
        config(*c.line ? std::string(c.line) + "\nfile_names 1 upper\n" : "# no rules\n");
        char buf[KV_PATH_MAX];
        kv_strncpy(buf, c.in, sizeof buf);
        change_file_name("file_names", buf);
        EXPECT_STREQ(buf, c.out) << c.line << " on " << c.in;
    }
}

TEST_F(NameRules, KeysAreSeparateAndNeedAFirstArgument) {
    config("dir_names\nfile_names 0 upper\n");
    char buf[KV_PATH_MAX] = "/site/abc";
    change_file_name("dir_names", buf);
    EXPECT_STREQ(buf, "/site/abc");
    change_file_name("file_names", buf);
    EXPECT_STREQ(buf, "/site/ABC");
}

} // namespace
