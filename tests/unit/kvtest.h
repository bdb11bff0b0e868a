// Shared fixture pieces for the reply, log and signal tests: a throw-away
// datapath with a logs directory, and reply-string files in the binary form.
#pragma once
#include "process/globals.h"
#include "process/util.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

struct temp_site {
    std::string dir;
    temp_site() {
        char tmpl[] = "/tmp/kvtestXXXXXX";
        dir = mkdtemp(tmpl);
        mkdir((dir + "/logs").c_str(), 0777);
        kv_strncpy(datapath, dir.c_str(), sizeof datapath);
    }
    ~temp_site() { (void)!system(("rm -rf " + dir).c_str()); }
    std::string log(const char *name) const {
        std::ifstream f(dir + "/logs/" + name);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    std::string write(const std::string &name, const std::string &bytes) const {
        std::string p = dir + "/" + name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
};

// One record of the reply-string file as raw bytes; `text` is stored as
// given, followed by a NUL unless told otherwise.
inline std::string string_record(uint32_t number, int32_t lines, const std::string &text, int32_t length = -1) {
    std::string body = text + '\0';
    int32_t len = length < 0 ? static_cast<int32_t>(body.size()) : length;
    std::string out(12, '\0');
    memcpy(&out[0], &number, 4);
    memcpy(&out[4], &len, 4);
    memcpy(&out[8], &lines, 4);
    return out + body;
}
