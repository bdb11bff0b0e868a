// A throw-away site for account tests: datapath with users/ and logs/, a
// passwd file, and a configuration read from text.
#pragma once
#include "accounts/userrec.h"
#include "process/config.h"
#include "process/globals.h"
#include "process/util.h"
#include "processes.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Each test gets a fresh directory from mkdtemp, and the globals datapath and pwd_path point into
// it before any account or config call, so the code under test reads and writes only there.
class TempSite : public ::testing::Test {
protected:
    std::string dir;

    void SetUp() override {
        char tmpl[] = "/tmp/kvsiteXXXXXX";
        dir = mkdtemp(tmpl);
        mkdir((dir + "/users").c_str(), 0755);
        mkdir((dir + "/logs").c_str(), 0755);
        kv_strncpy(datapath, dir.c_str(), sizeof datapath);
        kv_strncpy(pwd_path, (dir + "/passwd").c_str(), sizeof pwd_path);
        // cleanup_acl and clearing uf and ug remove configuration and session records an earlier
        // test left in globals.
        cleanup_acl();
        clear_user_struct(&uf);
        clear_user_struct(&ug);
        logged_in = 0;
        zonecorr = 0;
    }
    void TearDown() override {
        cleanup_acl();
        clear_user_struct(&uf);
        clear_user_struct(&ug);
        logged_in = 0;
        (void)!system(("rm -rf " + dir).c_str());
    }
    // The old configuration is dropped before readacl, so each call replaces the whole config;
    // readacl must return 1.
    void config(const std::string &text) {
        cleanup_acl();
        std::string p = put("korvex.conf", text);
        ASSERT_EQ(readacl(p.c_str()), 1);
    }
    std::string put(const std::string &rel, const std::string &text) {
        std::string p = dir + "/" + rel;
        // Binary mode writes the text byte for byte, replacing any earlier file of that name.
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    std::string get(const std::string &rel) {
        std::ifstream f(dir + "/" + rel, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    bool exists(const std::string &rel) {
        struct stat st;
        // lstat counts a dangling symlink as present.
        return lstat((dir + "/" + rel).c_str(), &st) == 0;
    }
    std::string log(const char *name) { return get(std::string("logs/") + name); }
};
