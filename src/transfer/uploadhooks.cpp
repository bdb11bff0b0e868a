// Upload hooks: site programs that vet a new upload before it starts and
// test the finished file. They run without a shell, with the session's ids
// and script environment, and the session waits for them: the test of a
// finished file, part of its settlement, up to its deadline (process/popen.h).
#include "transfer/uploadhooks.h"

#include "process/config.h"
#include "process/log.h"
#include "process/popen.h"
#include "process/strnames.h"
#include "process/wildcard.h"
#include "wire/reply.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace {

bool program_exists(const std::string& program) {
    struct stat st;
    return !program.empty() && stat(program.c_str(), &st) == 0;
}

} // namespace

std::string select_upload_hook(const char *keyword, const char *path) {
    acl_entry *cursor = nullptr;
    while (acl_entry *e = getaclentry(keyword, &cursor)) {
        if (!e->arg[0]) return "";
        if (!e->arg[1] || compare(e->arg[1], path, 1)) return e->arg[0];
    }
    return "";
}

int run_pre_check(const char *path) {
    std::string program = select_upload_hook("pre_check", path);
    if (!program_exists(program)) return 0;
    const char *slash = strrchr(path, '/');
    std::string name = slash ? slash + 1 : path;
    std::string dir = slash ? std::string(path, static_cast<size_t>(slash - path)) : "/";
    hook_program out = korvex_popen(program.c_str(), 2, name.c_str(), dir.c_str());
    if (!out.started()) {
        error_log("Unable to execute pre_check script '%s'", program.c_str());
        return 0;
    }
    // Whether the upload goes on (150, or a later refusal) or is refused
    // here (553) is known only at the end: the lines take the code of the
    // reply that closes them.
    relay_hook_output(out, [](std::string_view line) {
        if (line.compare(0, 2, "#0") == 0) line.remove_prefix(2);
        lreply_deferred("%.*s", static_cast<int>(line.size()), line.data());
    });
    int status = ftpd_pclose(out);
    if (status == 1) {
        stringreply(553, str::file_does_not_belong, 0, name.c_str());
        return 1;
    }
    if (status >= 2) {
        stringreply(553, str::upload_check_refused, 0, name.c_str());
        return 1;
    }
    return 0;
}

int check_file(const char *path, unsigned long crc, int show) {
    std::string program = select_upload_hook("post_check", path);
    if (!program_exists(program)) return 0;
    const char *slash = strrchr(path, '/');
    std::string name = slash ? slash + 1 : path;
    std::string dir = slash ? std::string(path, static_cast<size_t>(slash - path)) : path;
    char crctext[16];
    snprintf(crctext, sizeof crctext, "%08lX", crc & 0xFFFFFFFFul);
    hook_program out = korvex_popen(program.c_str(), 3, name.c_str(), dir.c_str(), crctext);
    if (!out.started()) {
        error_log("Unable to execute post_check script '%s'", program.c_str());
        return 0;
    }
    relay_hook_output(out, [show](std::string_view line) {
        if (show) lreply(226, "%.*s", static_cast<int>(line.size()), line.data());
    });
    hook_end end = ftpd_pclose_end(out);
    if (end.ended_here && end.signal) {
        // Hung (past its deadline, or the session's end asked for): ended
        // with its group, it judged nothing, as a killed check.
        error_log("post_check script '%s' did not end in time and was ended, file %s not tested", program.c_str(),
                  path);
        return 127;
    }
    if (end.signal) {
        // Killed, the check never judged the file: it counts as a check that
        // could not run, never as a verdict (nor as a time to hold the reply).
        error_log("post_check script '%s' was killed by signal %d, file %s not tested",
               program.c_str(), end.signal, path);
        return 127;
    }
    return end.status;
}
