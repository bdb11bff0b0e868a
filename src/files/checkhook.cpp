// The site's checks before a directory is made (pre_dir_check) or something
// is removed (pre_del_check): a program chosen by a path pattern decides by
// its exit status, and its output reaches the client as reply lines.
#include "files/checkhook.h"

#include "files/filepath.h"
#include "process/config.h"
#include "process/log.h"
#include "process/popen.h"
#include "process/strnames.h"
#include "process/wildcard.h"
#include "wire/reply.h"

#include <cstring>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace {

// The first line without a pattern or with one that matches path; its
// script only when it exists.
const char *chosen_script(const char *key, const std::string& path) {
    acl_entry *cur = nullptr;
    while (acl_entry *e = getaclentry(key, &cur)) {
        if (!e->arg[0]) return nullptr;
        if (e->arg[1] && !compare(e->arg[1], path.c_str(), 1)) continue;
        struct stat st;
        return stat(e->arg[0], &st) == 0 ? e->arg[0] : nullptr;
    }
    return nullptr;
}

} // namespace

int run_check_hook(const char *key, const std::string& path) {
    const char *script = chosen_script(key, path);
    if (!script) return 0;
    std::string name = last_component(path);
    std::string parent = parent_of(path);
    hook_program out = korvex_popen(script, 2, name.c_str(), parent.c_str());
    if (!out.started()) {
        const char *slash = strrchr(script, '/');
        stringreply(550, str::check_program_failed, 0, slash ? slash + 1 : script);
        error_log("Unable to execute %s script '%s'", key, script);
        return -2;
    }
    // The command's outcome, and so the code of these lines, is known only
    // when the program has ended.
    relay_hook_output(out, [](std::string_view line) {
        if (line.compare(0, 2, "#0") == 0) line.remove_prefix(2);
        lreply_deferred("%.*s", static_cast<int>(line.size()), line.data());
    });
    int status = ftpd_pclose(out);
    return status == 0 ? 0 : status;
}
