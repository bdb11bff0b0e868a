// "%EXEC": a site program's output as continuation lines of a text.
#include "texts/exec_cookie.h"

#include "process/popen.h"
#include "texts/message.h"
#include "wire/reply.h"

#include <cstring>
#include <string>

namespace {
constexpr int kMaxProgramLines = 999;
constexpr int kMaxProgramLine = 8192;
} // namespace

void exec_cookie(int code, const char *command) {
    std::string cmd(command);
    size_t b = cmd.find_first_not_of(" \t"), e = cmd.find_last_not_of(" \t");
    if (b == std::string::npos) return;
    cmd = cmd.substr(b, e - b + 1);
    FILE *f = korvex_tokenize_popen(cmd.c_str(), 0);
    if (!f) return;
    static char line[kMaxProgramLine];
    for (int n = 0; n < kMaxProgramLines && fgets(line, sizeof line, f); ++n) {
        size_t len = strlen(line);
        if (len && line[len - 1] == '\n') line[len - 1] = 0;
        lreply_noflush(code, "%s", line);
    }
    reply_flush();
    ftpd_pclose(f);
}
