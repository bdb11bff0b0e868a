// Pre- and post-command hooks: site programs run around the commands named
// by the `cscript` lines.
#include "control/cmdhooks.h"

#include "accounts/userrec.h"
#include "control/lexer.h"
#include "process/globals.h"
#include "process/popen.h"
#include "process/strnames.h"
#include "wire/reply.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <strings.h>

static bool hook_matches(const cscript_rec *h, int when) {
    if (h->when != when) return false;
    size_t n = strlen(h->cmd);
    return strncasecmp(cbuf, h->cmd, n) == 0 && (cbuf[n] == ' ' || cbuf[n] == '\n');
}

// The hook gets the line with its password masked: a program's command
// line is open to every local user in /proc.
static hook_program start_hook(const cscript_rec *h) {
    std::string line = password_masked(cbuf);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return korvex_popen(h->path, 3, line.c_str(), uf.name, uf.groups[0]);
}

void run_post_hook() {
    for (const cscript_rec *h = cscript_head; h; h = h->next) {
        if (!hook_matches(h, 2)) continue;
        hook_program p = start_hook(h);
        ftpd_pclose(p);
        return;
    }
}

// One line of hook output: reply code from its first three characters,
// text from the fourth on.
static int hook_code(std::string_view line, std::string *text) {
    char digits[4] = {0, 0, 0, 0};
    for (size_t i = 0; i < 3 && i < line.size(); ++i) digits[i] = line[i];
    *text = line.size() > 4 ? std::string(line.substr(4)) : "";
    return static_cast<int>(strtol(digits, nullptr, 10));
}

// Runs the pre-command hook; false when it refused the command (answered).
bool run_pre_hook() {
    const cscript_rec *h = cscript_head;
    while (h && !hook_matches(h, 1)) h = h->next;
    if (!h) return true;
    hook_program p = start_hook(h);
    if (!p.started()) return true;
    std::string last;
    bool have_last = false;
    relay_hook_output(p, [&](std::string_view line) {
        // Each line names a code, but a reply keeps one code to its end:
        // the lines go out under the code of the reply that closes them
        // (the refusal's, or the command's own).
        if (have_last) {
            std::string text;
            hook_code(last, &text);
            lreply_deferred("%s", text.c_str());
        }
        // The cut's own line names no code.
        last = line == kHookTruncated ? std::string("000 ") + kHookTruncated : std::string(line);
        have_last = true;
    });
    int status = ftpd_pclose(p);
    std::string text;
    int code = have_last ? hook_code(last, &text) : 0;
    if (status != 0) {
        prehook_status = status;
        if (code) reply(code, "%s", text.c_str());
        else stringreply(500, str::command_refused, 0);
        commandret = 1;
        return false;
    }
    if (have_last) lreply_deferred("%s", text.c_str());
    return true;
}
