// The end of every successful directory change (and of RNTO): the session
// takes the new directory's sections, shows the directory's texts and gets
// its 250 reply. A session whose time frame has ended is closed here, at the
// first directory change after the end.
#include "files/ack.h"

#include "accounts/rights.h"
#include "accounts/userrec.h"
#include "accounts/usertext.h"
#include "db/msgbox.h"
#include "db/online_shm.h"
#include "files/cwd.h"
#include "files/totals.h"
#include "process/config.h"
#include "process/globals.h"
#include "process/popen.h"
#include "process/strnames.h"
#include "process/util.h"
#include "process/wildcard.h"
#include "session/access.h"
#include "session/online.h"
#include "session/session.h"
#include "texts/display.h"
#include "texts/message.h"
#include "wire/reply.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

int seen_welcome;

namespace {

void enter_sections(const char *dir) {
    char section_name[64] = "DEFAULT";
    SECTION = get_sect_name(dir, section_name, sizeof section_name);
    CSECTION = get_credit_section(dir);
    snprintf(envsection, sizeof envsection, "SECTION=%.51s", section_name);
    if (online_rec *slot = my_slot()) set_field(slot->currentdir, dir);
    kv_strncpy(currentdir, dir, sizeof currentdir);
}

void show_news() {
    if (seen_welcome) return;
    acl_entry *cur = nullptr;
    while (acl_entry *e = getaclentry("newsfile", &cur)) {
        if (!e->arg[1]) break;
        if (has_access("newsfile", 1, 1, e) && show_message(250, e->arg[0])) seen_welcome = 1;
    }
}

void show_dir_texts(const char *dir) {
    acl_entry *cur = nullptr;
    while (acl_entry *e = getaclentry("msgpath", &cur)) {
        if (!e->arg[2]) break;
        if (comparedir(e->arg[0], dir, 0) && has_access("msgpath", 1, 2, e)) show_message(250, e->arg[1]);
    }
    cur = nullptr;
    while (acl_entry *e = getaclentry("show_diz", &cur)) {
        if (!e->arg[0]) break;
        if (e->arg[1] && !has_access("show_diz", 1, 1, e)) continue;
        // Any uploader writes these texts: they are shown as stored, never
        // rendered (a directive would show any file of the site, or run a
        // program, for whoever enters the directory).
        display_file(250, e->arg[0]);
    }
    cur = nullptr;
    while (acl_entry *e = getaclentry("show_totals", &cur)) {
        if (!e->arg[0]) break;
        for (int i = 1; i < ACL_MAX_ARGS && e->arg[i]; ++i) {
            if (comparedir(e->arg[i], dir, 0)) {
                show_bytes(250, atoi(e->arg[0]));
                break;
            }
        }
    }
}

} // namespace

void ack(const char *command) {
    char here[KV_PATH_MAX];
    if (strcmp(command, "CWD") == 0 && getcwd(here, sizeof here)) {
        enter_sections(here);
        show_news();
        show_dir_texts(here);
        if (numchk == -1) {
            const char *slash = strrchr(here, '/');
            // Found by a loose match or by its number in the new
            // directories: a name some other user chose.
            stringreply(250, str::cwd_inexact_match, 1, printable(slash ? slash + 1 : here).c_str());
        } else if (numchk) {
            stringreply(250, str::cwd_entered, 1, printable(strip_homedir(here)).c_str());
        }
    }
    numchk = 0;

    if (!in_timeframe(uf.timeframe_start, uf.timeframe_end)) {
        stringreply(550, str::time_frame_ended, 0, static_cast<int>(uf.timeframe_start), static_cast<int>(uf.timeframe_end));
        dologout(logout_ok);
    }
    if (msg_waiting()) stringreply(250, str::unread_messages, 1);
    stringreply(250, str::command_ok_named, 0, command);
}
