// A scratch site for driven sessions: a home directory, a datapath and a
// configuration file, and the session user "tester".
#pragma once
#include "accounts/userrec.h"
#include "process/config.h"
#include "process/globals.h"
#include "driver.h"

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

struct scratch_site {
    std::string dir, home;
    explicit scratch_site(const std::vector<std::string>& conf = {}) {
        char tmpl[] = "/tmp/kvsiteXXXXXX";
        dir = mkdtemp(tmpl);
        home = dir + "/home";
        mkdir(home.c_str(), 0755);
        for (const char *d : {"/ftp-data", "/ftp-data/logs", "/ftp-data/help", "/ftp-data/text", "/ftp-data/users"})
            mkdir((dir + d).c_str(), 0755);
        // The session user's account, as a logged-in user has one.
        std::ofstream(dir + "/ftp-data/users/tester") << "USER tester\nLOGINS 1 0 -1 -1\nGROUP users 0\n";
        std::ofstream f(dir + "/korvex.conf");
        for (const auto& l : conf) f << l << "\n";
    }
    ~scratch_site() { (void)!system(("rm -rf " + dir).c_str()); }
    std::string path(const std::string& rel) const { return home + "/" + rel; }
    void write(const std::string& rel, const std::string& text) const {
        std::ofstream(path(rel), std::ios::binary) << text;
    }
    // Child set-up: configuration, session globals, and login when asked.
    std::function<void()> session(bool login) const {
        return [this, login] {
            snprintf(datapath, sizeof datapath, "%s/ftp-data", dir.c_str());
            snprintf(home_dir(), KV_PATH_MAX, "%s", home.c_str());
            snprintf(currentdir, sizeof currentdir, "%s", home.c_str());
            (void)!chdir(home.c_str());
            readacl((dir + "/korvex.conf").c_str());
            logged_in = login;
            userid = static_cast<int>(geteuid());
            snprintf(uf.name, sizeof uf.name, "tester");
            snprintf(uf.groups[0], sizeof uf.groups[0], "users");
            uf.max_sim_downloads = uf.max_sim_uploads = -1;
        };
    }
    static char *home_dir() { return ::home; }
};
