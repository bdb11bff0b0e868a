// The command tables and the commands that list them.
#include "control/cmdtab.h"

#include "process/config.h"
#include "wire/ctrlio.h"
#include "control/lexer.h"
#include "wire/reply.h"
#include "process/util.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include "accounts/rights.h"
#include "session/access.h"

const char *default_email = "siteop@localhost";

// Tokens that share a row shape: verb, token, lexer state, implemented, help.
const tab cmdtab[] = {
    {"USER", T_USER, 2, 1, "<sp> username"},
    {"PASS", T_PASS, 5, 1, "<sp> password"},
    {"IDNT", T_IDNT, 2, 1, "IDNT ident@ip:host"},
    {"ACCT", T_ACCT, 2, 0, "(specify account)"},
    {"SMNT", T_SMNT, 1, 0, "(structure mount)"},
    {"REIN", T_REIN, 1, 0, "(reinitialize server state)"},
    {"QUIT", T_QUIT, 1, 1, "(terminate service)"},
    {"PORT", T_PORT, 1, 1, "<sp> b0, b1, b2, b3, b4"},
    {"PASV", T_PASV, 1, 1, "(set server in passive mode)"},
    {"EPSV", T_EPSV, 4, 1, "<sp> addr-mode"},
    {"EPRT", T_EPRT, 2, 1, "<sp> port-addr"},
    {"TYPE", T_TYPE, 1, 1, "<sp> [ A | E | I | L ]"},
    {"STRU", T_STRU, 1, 1, "(specify file structure)"},
    {"MODE", T_MODE, 1, 1, "(specify transfer mode)"},
    {"RETR", T_RETR, 2, 1, "<sp> file-name"},
    {"STOR", T_STOR, 2, 1, "<sp> file-name"},
    {"APPE", T_APPE, 2, 1, "<sp> file-name"},
    {"MLFL", T_MLFL, 4, 0, "(mail file)"},
    {"MAIL", T_MAIL, 4, 0, "(mail to user)"},
    {"MSND", T_MSND, 4, 0, "(mail send to terminal)"},
    {"MSOM", T_MSOM, 4, 0, "(mail send to terminal or mailbox)"},
    {"MSAM", T_MSAM, 4, 0, "(mail send to terminal and mailbox)"},
    {"MRSQ", T_MRSQ, 4, 0, "(mail recipient scheme question)"},
    {"MRCP", T_MRCP, 2, 0, "(mail recipient)"},
    {"ALLO", T_ALLO, 1, 1, "allocate storage (vacuously)"},
    {"REST", T_REST, 2, 1, "(restart command)"},
    {"RNFR", T_RNFR, 2, 1, "<sp> file-name"},
    {"RNTO", T_RNTO, 2, 1, "<sp> file-name"},
    {"ABOR", T_ABOR, 1, 1, "(abort operation)"},
    {"FEAT", T_FEAT, 1, 1, "(list features)"},
    {"DELE", T_DELE, 2, 1, "<sp> file-name"},
    {"CWD", T_CWD, 4, 1, "[ <sp> directory-name ]"},
    {"XCWD", T_CWD, 4, 1, "[ <sp> directory-name ]"},
    {"LIST", T_LIST, 4, 1, "[ <sp> path-name ]"},
    {"NLST", T_NLST, 4, 1, "[ <sp> path-name ]"},
    {"SITE", T_SITE, 7, 1, "site-cmd [ <sp> arguments ]"},
    {"SYST", T_SYST, 1, 1, "(get type of operating system)"},
    {"STAT", T_STAT, 4, 1, "[ <sp> path-name ]"},
    {"HELP", T_HELP, 4, 1, "[ <sp> <string> ]"},
    {"NOOP", T_NOOP, 1, 1, ""},
    {"MKD", T_MKD, 2, 1, "<sp> path-name"},
    {"XMKD", T_MKD, 2, 1, "<sp> path-name"},
    {"RMD", T_RMD, 2, 1, "<sp> path-name"},
    {"XRMD", T_RMD, 2, 1, "<sp> path-name"},
    {"PWD", T_PWD, 1, 1, "(return current directory)"},
    {"XPWD", T_PWD, 1, 1, "(return current directory)"},
    {"CDUP", T_CDUP, 1, 1, "(change to parent directory)"},
    {"XCDUP", T_CDUP, 1, 1, "(change to parent directory)"},
    {"STOU", T_STOU, 2, 1, "<sp> file-name"},
    {"SIZE", T_SIZE, 4, 1, "<sp> path-name"},
    {"MDTM", T_MDTM, 4, 1, "<sp> path-name"},
    {"AUTH", T_AUTH, 2, 1, "<sp> auth-type"},
    {"PBSZ", T_PBSZ, 1, 1, "<sp> pbsz-size"},
    {"PROT", T_PROT, 2, 1, "<sp> prot-level"},
    {"CPSV", T_CPSV, 1, 1, "(set server in TLS passive mode)"},
    {"SSCN", T_SSCN, 4, 1, "(set server in TLS passive mode)"},
    {nullptr, 0, 0, 0, nullptr},
};

const tab sitetab[] = {
    {"CHMOD", S_CHMOD, 8, 1, "<sp> mode <sp> file-name"},
    {"TIME", S_TIME, 1, 1, "[ <sp> ]: Show current local time"},
    {"NEW", S_NEW, 4, 1, "[ <sp> num ]: View recent uploads"},
    {"NUKES", S_NUKES, 4, 1, "[ <sp> num ]: Show nukes from today/yesterday"},
    {"UNNUKES", S_UNNUKES, 4, 1, "[ <sp> num ]: Show UnNukes from today/yesterday"},
    {"WHO", S_WHO, 1, 1, "[ <sp> ]: Show who's online"},
    {"SWHO", S_SWHO, 1, 1, "[ <sp> ]: Show who's online (PID+TIME+IDLE+ACTION)"},
    {"STAT", T_STAT, 1, 1, "[ <sp> ]: Show site statistics"},
    {"STATS", S_STATS, 4, 1, "[ <sp> user ]: User xfer statistics"},
    {"TRAFFIC", S_TRAFFIC, 1, 1, ": View site traffic"},
    {"NUKETOP", S_NUKETOP, 4, 1, "[num] [section] [=group]: Display NukeTop"},
    {"SYSLOG", S_SYSLOG, 4, 1, "[number] [string]: View user changes log [for last <number> of days] [only entries matching this string]"},
    {"ERRLOG", S_ERRLOG, 4, 1, "[number] [string]: View the error log [for last <number> of days] [only entries matching this string]"},
    {"REQLOG", S_REQLOG, 4, 1, "[number] [string]: View request log [for last <number> of days] [only entries matching this string]"},
    {"LOGINS", S_LOGINS, 4, 1, "[number] [string]: View login log [for last <number> of days] [only entries matching this string]"},
    {"WKUP", S_WKUP, 4, 1, "[num] [section] [=group]: Week Top Uploaders"},
    {"WKDN", S_WKDN, 4, 1, "[num] [section] [=group]: Week Top Downloaders"},
    {"ALUP", S_ALUP, 4, 1, "[num] [section] [=group]: Top Uploaders"},
    {"ALDN", S_ALDN, 4, 1, "[num] [section] [=group]: Top Downloaders"},
    {"WELCOME", S_WELCOME, 1, 1, "[ <sp> ]: Read the welcome message"},
    {"VERS", S_VERS, 1, 1, "[ <sp> ]: Version information"},
    {"HELP", T_HELP, 4, 1, "[ <sp> <string> ]"},
    {"TAGLINE", S_TAGLINE, 4, 1, "[ <sp> tagline ]: View/set tagline"},
    {"MSG", S_MSG, 4, 1, "[ <sp> username <sp> message ]: View/send message(s)"},
    {"KILL", S_KILL, 4, 1, "[ <sp> pidtokill ]: Kill a PID."},
    {"KICK", S_KICK, 4, 1, "[ <sp> usertokill ]: Kick user."},
    {"EMULATE", S_EMULATE, 4, 1, "[ <sp> username ]: Become user."},
    {"RENUSER", S_RENUSER, 4, 1, "[ <sp> old_username <sp> new_username ]: Rename user."},
    {"ADDUSER", S_ADDUSER, 4, 1, "[ <sp> username <sp> password ]: Add user."},
    {"GADDUSER", S_GADDUSER, 4, 1, "[ <sp> group <sp> username <sp> password ]: Add user."},
    {"DELUSER", S_DELUSER, 4, 1, "[ <sp> username ]: Delete user."},
    {"READD", S_READD, 4, 1, "[ <sp> username ]: Re-add a deleted user."},
    {"GRPADD", S_GRPADD, 4, 1, "[ <sp> group name <sp> group info ]: Add group."},
    {"GRPDEL", S_GRPDEL, 4, 1, "[ <sp> group name ]: Delete group."},
    {"CHGRP", S_CHGRP, 4, 1, "[ <sp> username <sp> group [<sp> group]]: Change a users group(s)."},
    {"GIVE", S_GIVE, 4, 1, "[ <sp> username <sp> kilobytes <sp> message (optional)]:"},
    {"TAKE", S_TAKE, 4, 1, "[ <sp> username <sp> kilobytes <sp> message (optional)]:"},
    {"NUKE", S_NUKE, 4, 1, "[ <sp> directory <sp> ratio <sp> message ]: Nuke directory & credits."},
    {"UNNUKE", S_UNNUKE, 4, 1, "[ <sp> directory <sp> message ]: UnNuke directory & credits."},
    {"SEARCH", S_SEARCH, 4, 1, "<sp> searchstr1 [searchstr2 ...] : Find a directory on the site."},
    {"ADDIP", S_ADDIP, 4, 1, "[ <sp> username <sp> ip [...<sp> ip10] ]: Add new IP to user."},
    {"DELIP", S_DELIP, 4, 1, "[ <sp> username <sp> ip [...<sp> ip10] ]: Remove IP from user."},
    {"CHANGE", S_CHANGE, 4, 1, "[ <sp> username <sp> field <sp> value ]: Change user information."},
    {"FLAGS", S_FLAGS, 4, 1, "[ <sp> username ]: Display FLAGS for user."},
    {"DUPE", S_DUPE, 4, 1, "[-max <num>] searchstr1 [searchstr2 ...] : Search dupe database."},
    {"UNDUPE", S_UNDUPE, 4, 1, "[ <sp> file ]: Delete a file from the dupe library."},
    {"PREDUPE", S_PREDUPE, 4, 1, "[ <sp> file ]: Add a file to the dupe database."},
    {"FDUPE", S_FDUPE, 4, 1, "[ <sp> searchstr ]: Search the filedupe database."},
    {"USER", T_USER, 4, 1, "[ <sp> username ]: View all users or a specific user."},
    {"USERS", S_USERS, 4, 1, "[ <sp> option ]: Options: leech, siteop, gadmin, deleted, anonymous, glock, exempt, useredit, nuke, unnuke, undupe, kick, kill, take, give, users, idler, X (a flag), =groupname, usern*"},
    {"GROUP", S_GROUP, 4, 1, "[ <sp> groupname ]: Change group(s)."},
    {"GROUPS", S_GROUPS, 4, 1, "[ <sp> ]: Display available groups."},
    {"GRPNFO", S_GRPNFO, 4, 1, "[ <sp> groupname <sp> group nfo]: Change group nfo."},
    {"GRPREN", S_GRPREN, 4, 1, "[ <sp> oldname <sp> newname ]: Change group names."},
    {"COLOR", S_COLOR, 4, 1, "[ <sp> color [on/off/show]]: Toggle use of VT-100 color codes."},
    {"GINFO", S_GINFO, 4, 1, "[ <sp> groupname ]: Show detailed group info."},
    {"ONEL", S_ONEL, 4, 1, "[ <sp> message ]: View/Add Oneliner."},
    {"REQFILLED", S_REQFILLED, 4, 1, "[ <sp> request #]: Mark a request as filled."},
    {"SEEN", S_SEEN, 4, 1, "[ <sp> user ]: Show last time a user logged on."},
    {"LASTON", S_LASTON, 4, 1, "[num] [-user] [=group] [type]: Display a BBS style LASTONLINE listing."},
    {"REQUEST", S_REQUEST, 4, 1, "[ <sp> request ]: View/Add requests."},
    {"GPAL", S_GPAL, 4, 1, "[num] [section]: Show alltime top groups."},
    {"GPWK", S_GPWK, 4, 1, "[num] [section]: Show week top groups."},
    {"GPWD", S_GPWD, 4, 1, "[num] [section]: Show group weektop downloaders."},
    {"GPAD", S_GPAD, 4, 1, "[num] [section]: Show group alltime top downloaders."},
    {"PURGE", S_PURGE, 4, 1, "[ <sp> user ]: Purge deleted users from system."},
    {"WIPE", S_WIPE, 4, 1, "[ <sp> file ]: Wipe a file or directory."},
    {"CHPASS", S_CHPASS, 4, 1, "[ <sp> user <sp> password ]: Change a User's Password."},
    {"PASSWD", S_PASSWD, 4, 1, "[ <sp> password ]: Change password."},
    {"MONTHUP", S_MONTHUP, 4, 1, "[num] [section] [=group]: Month's Top Uploaders."},
    {"MONTHDN", S_MONTHDN, 4, 1, "[num] [section] [=group]: Month's Top Downloaders."},
    {"GPMONTHUP", S_GPMONTHUP, 4, 1, "[num] [section]: Month's Top Uploader Groups."},
    {"GPMONTHDN", S_GPMONTHDN, 4, 1, "[num] [section]: Month's Top Downloader Groups."},
    {"DAYUP", S_DAYUP, 4, 1, "[num] [section] [=group]: Day's Top Uploaders."},
    {"DAYDN", S_DAYDN, 4, 1, "[num] [section] [=group]: Day's Top Downloaders."},
    {"IDLE", S_IDLE, 1, 1, "[ <sp> maximum-idle-time ]"},
    {"SHOW", S_SHOW, 4, 1, "[ <sp> user ]: Show RAW UserFile."},
    {"ALIAS", S_ALIAS, 4, 1, "[ <sp> alias ] "},
    {"CDPATH", S_CDPATH, 4, 1, "[ <sp> ] "},
    {"XDUPE", S_XDUPE, 4, 1, "[0/1]: Toggle extended dupe information"},
    {"GRPCHANGE", S_GRPCHANGE, 4, 1, "[ <sp> groupname <sp> field <sp> value ]: Change group information."},
    {"GRP", S_GRP, 4, 1, "[ <sp> groupname ]: View a specific group."},
    {"CHGADMIN", S_CHGADMIN, 4, 1, "[ <sp> username <sp> group ]: Change a users gadmin access."},
    {nullptr, 0, 0, 0, nullptr},
};

const tab *lookup(const tab *table, const char *name) {
    for (const tab *p = table; p->name; ++p)
        if (strcmp(name, p->name) == 0) return p;
    return nullptr;
}

static int column_width(const tab *table, int *entries) {
    size_t longest = 0;
    int n = 0;
    for (const tab *p = table; p->name; ++p, ++n)
        longest = std::max(longest, strlen(p->name));
    *entries = n;
    if (n == 0) return 8;
    return static_cast<int>((longest + 8) & ~static_cast<size_t>(7));
}

static void write_raw(const std::string& line) {
    std::string s = line + "\r\n";
    ctrl_write(s.data(), s.size());
}

// The custom SITE commands that this user may run, as HELP lists them.
static void list_custom_commands() {
    acl_entry *cur = nullptr;
    while (acl_entry *e = getaclentry("site_cmd", &cur)) {
        if (!e->arg[0]) continue;
        std::string word = e->arg[0];
        for (char& c : word) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        std::string right = "custom-" + word;
        if (right.size() > 99) right.resize(99);
        if (has_access(right.c_str(), 1, 0, nullptr)) lreply(214, "  %s", word.c_str());
    }
}

void help(const tab *table, const char *word) {
    const char *prefix = table == sitetab ? "SITE " : "";
    int entries;
    int width = column_width(table, &entries);
    if (!word) {
        int columns = std::max(1, 76 / width);
        int rows = (entries + columns - 1) / columns;
        stringreply(214, 228, 1, prefix);
        for (int r = 0; r < rows; ++r) {
            std::string line = "   ";
            for (int i = r; i < entries; i += rows) {
                const tab& row = table[i];
                line += row.name;
                line += row.implemented ? ' ' : '*';
                if (i + rows < entries)
                    line.append(static_cast<size_t>(width) - strlen(row.name) - 1, ' ');
            }
            write_raw(line);
        }
        stringreply(214, 229, 1);
        list_custom_commands();
        acl_entry *cur = nullptr;
        acl_entry *email = getaclentry("email", &cur);
        stringreply(214, 230, 0, email && email->arg[0] ? email->arg[0] : default_email);
        return;
    }
    std::string w = word;
    upper(w.data());
    const tab *row = lookup(table, w.c_str());
    if (!row) stringreply(502, 231, 0, w.c_str());
    else if (row->implemented) stringreply(214, 232, 0, prefix, row->name, row->help);
    else stringreply(214, 233, 0, prefix, width, row->name, row->help);
}

void alias(const char *arg) {
    acl_entry *cur = nullptr;
    if (!arg) {
        stringreply(214, 239, 1);
        while (acl_entry *e = getaclentry("alias", &cur)) {
            if (!e->arg[0] || !e->arg[1]) break;
            write_raw(strprintf("   %-8s %s", e->arg[0], e->arg[1]));
        }
        reply(214, "%s", "");
        return;
    }
    while (acl_entry *e = getaclentry("alias", &cur)) {
        if (e->arg[0] && e->arg[1] && strcmp(e->arg[0], arg) == 0) {
            stringreply(214, 237, 0, e->arg[0], e->arg[1]);
            return;
        }
    }
    stringreply(502, 238, 0, arg);
}

void cdpath() {
    stringreply(214, 236, 1);
    acl_entry *cur = nullptr;
    while (acl_entry *e = getaclentry("cdpath", &cur)) {
        if (!e->arg[0]) break;
        write_raw(std::string("  ") + e->arg[0]);
    }
    reply(214, "%s", "");
}
