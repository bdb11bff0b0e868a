// Custom SITE commands from `site_cmd` lines: a text to show, or a site
// program run without a shell whose output lines become the reply.
#include "site/customcmd.h"

#include "accounts/rights.h"
#include "accounts/userlock.h"
#include "accounts/userrec.h"
#include "accounts/usertext.h"
#include "process/config.h"
#include "process/globals.h"
#include "process/popen.h"
#include "process/strnames.h"
#include "process/util.h"
#include "session/access.h"
#include "texts/message.h"
#include "wire/reply.h"

#include <cctype>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <unistd.h>

namespace {

int run_program(int code, char *args, acl_entry *entry) {
    const char *name = entry->arg[0];
    // The runner reports a program that cannot be executed only through its
    // exit status; naming the reason is kinder to the site's admins.
    std::string program = entry->arg[2];
    program = program.substr(0, program.find_first_of(" \t"));
    if (faccessat(AT_FDCWD, program.c_str(), X_OK, AT_EACCESS) != 0) {
        perror_reply(550, name);
        return 1;
    }
    char *user_text = trim(args);
    hook_program out =
        korvex_tokenize_popen(entry->arg[2], 2, entry->arg[3] ? entry->arg[3] : "", user_text ? user_text : "");
    if (!out.started()) {
        perror_reply(550, name);
        return 1;
    }
    long max_lines = get_from_acl_numeric("max_sitecmd_lines", 9999);
    long sent = 0;
    std::string line;
    // Past the cut the rest is drained: a program that ends by itself soon
    // decides by its exit status, never a broken pipe that depends on when it
    // wrote its next line; one that writes on is ended, and was not let
    // finish what it was asked to do: the command failed.
    while (out.getline(&line)) {
        lreply(code, "%s", printable(line).c_str());
        if (++sent >= max_lines) {
            lreply(code, "%s", kHookTruncated);
            out.drain();
            break;
        }
    }
    int status = ftpd_pclose(out);
    if (status == 0) stringreply(code, str::command_ok, 0);
    else stringreply(sent ? code : 530, str::command_failed, 0);
    return status == 0 ? 0 : 1;
}

} // namespace

int custom_cmd(int code, char *args, acl_entry *entry) {
    for (char *c = entry->arg[0]; *c; ++c) *c = static_cast<char>(tolower(static_cast<unsigned char>(*c)));
    std::string right = std::string("custom-") + entry->arg[0];
    if (!has_access(right.c_str(), 0, 0, nullptr)) return 1;

    const char *type = entry->arg[1];
    if (!strcasecmp(type, "TEXT")) {
        show_file(code, entry->arg[2]);
        stringreply(code, str::command_ok, 0);
        return 0;
    }
    if (!strcasecmp(type, "EXEC")) {
        int result = run_program(code, args, entry);
        // The program may have changed the user's account file.
        load_userfile(uf.name);
        return result;
    }
    // A line of an unknown kind is a site configuration error; the client
    // still needs a final reply.
    reply(550, "%s: command not available.", entry->arg[0]);
    return 1;
}
