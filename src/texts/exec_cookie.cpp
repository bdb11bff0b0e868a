// "%EXEC": a site program's output as continuation lines of a text.
#include "texts/exec_cookie.h"

#include "process/popen.h"
#include "process/util.h"
#include "texts/message.h"
#include "wire/reply.h"

#include <string>

namespace {
constexpr int kMaxProgramLines = 999;
} // namespace

void exec_cookie(int code, const char *command) {
    std::string cmd(command);
    // Spaces and tabs are trimmed from both ends. A blank command starts no program and sends
    // nothing.
    size_t b = cmd.find_first_not_of(" \t"), e = cmd.find_last_not_of(" \t");
    if (b == std::string::npos) return;
    cmd = cmd.substr(b, e - b + 1);
    hook_program p = korvex_tokenize_popen(cmd.c_str(), 0);
    if (!p.started()) return;
    std::string line;
    // Output past 999 lines is left unread. Each line is cleaned with printable(), and the replies
    // go out in one flush before the program is closed.
    for (int n = 0; n < kMaxProgramLines && p.getline(&line); ++n)
        lreply_noflush(code, "%s", printable(line).c_str());
    reply_flush();
    ftpd_pclose(p);
}
