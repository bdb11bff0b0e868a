// A temporary directory for one test, removed with its contents at the end.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>

class temp_dir {
public:
    explicit temp_dir(mode_t mode = 0700) {
        char tmpl[] = "/tmp/kv_test.XXXXXX";
        if (mkdtemp(tmpl)) path_ = tmpl;
        chmod(path_.c_str(), mode);
    }
    ~temp_dir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }
    // The whole text of a file below the directory ("" when missing).
    std::string read(const std::string& rel) const {
        std::ifstream in(*this / rel);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    std::string path_;
};
