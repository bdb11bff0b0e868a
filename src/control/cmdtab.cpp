// The command tables and the commands that list them.
#include "control/cmdtab.h"

#include "accounts/rights.h"
#include "control/lexer.h"
#include "process/config.h"
#include "process/strnames.h"
#include "process/util.h"
#include "session/access.h"
#include "wire/ctrlio.h"
#include "wire/reply.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

// Consulted only when no `email` entry exists or the first one has no first argument; later
// `email` entries are never looked at.
const char *default_email = "siteop@localhost";

// Tokens that share a row shape: verb, token, lexer state, implemented, help.
const tab cmdtab[] = {
    {"USER", T_USER, lex_str1, 1, "<sp> username"},
    {"PASS", T_PASS, lex_zstr1, 1, "<sp> password"},
    {"IDNT", T_IDNT, lex_str1, 1, "IDNT ident@ip:host"},
    {"ACCT", T_ACCT, lex_str1, 0, "(specify account)"},
    {"SMNT", T_SMNT, lex_args, 0, "(structure mount)"},
    {"REIN", T_REIN, lex_args, 0, "(reinitialize server state)"},
    {"QUIT", T_QUIT, lex_args, 1, "(terminate service)"},
    {"PORT", T_PORT, lex_args, 1, "<sp> b0, b1, b2, b3, b4"},
    {"PASV", T_PASV, lex_args, 1, "(set server in passive mode)"},
    {"EPSV", T_EPSV, lex_ostr, 1, "<sp> addr-mode"},
    {"EPRT", T_EPRT, lex_str1, 1, "<sp> port-addr"},
    {"TYPE", T_TYPE, lex_args, 1, "<sp> [ A | E | I | L ]"},
    {"STRU", T_STRU, lex_args, 1, "(specify file structure)"},
    {"MODE", T_MODE, lex_args, 1, "(specify transfer mode)"},
    {"RETR", T_RETR, lex_str1, 1, "<sp> file-name"},
    {"STOR", T_STOR, lex_str1, 1, "<sp> file-name"},
    {"APPE", T_APPE, lex_str1, 1, "<sp> file-name"},
    {"MLFL", T_MLFL, lex_ostr, 0, "(mail file)"},
    {"MAIL", T_MAIL, lex_ostr, 0, "(mail to user)"},
    {"MSND", T_MSND, lex_ostr, 0, "(mail send to terminal)"},
    {"MSOM", T_MSOM, lex_ostr, 0, "(mail send to terminal or mailbox)"},
    {"MSAM", T_MSAM, lex_ostr, 0, "(mail send to terminal and mailbox)"},
    {"MRSQ", T_MRSQ, lex_ostr, 0, "(mail recipient scheme question)"},
    {"MRCP", T_MRCP, lex_str1, 0, "(mail recipient)"},
    {"ALLO", T_ALLO, lex_args, 1, "allocate storage (vacuously)"},
    {"REST", T_REST, lex_str1, 1, "(restart command)"},
    {"RNFR", T_RNFR, lex_str1, 1, "<sp> file-name"},
    {"RNTO", T_RNTO, lex_str1, 1, "<sp> file-name"},
    {"ABOR", T_ABOR, lex_args, 1, "(abort operation)"},
    {"FEAT", T_FEAT, lex_args, 1, "(list features)"},
    {"DELE", T_DELE, lex_str1, 1, "<sp> file-name"},
    {"CWD", T_CWD, lex_ostr, 1, "[ <sp> directory-name ]"},
    {"XCWD", T_CWD, lex_ostr, 1, "[ <sp> directory-name ]"},
    {"LIST", T_LIST, lex_ostr, 1, "[ <sp> path-name ]"},
    {"NLST", T_NLST, lex_ostr, 1, "[ <sp> path-name ]"},
    {"SITE", T_SITE, lex_sitecmd, 1, "site-cmd [ <sp> arguments ]"},
    {"SYST", T_SYST, lex_args, 1, "(get type of operating system)"},
    {"STAT", T_STAT, lex_ostr, 1, "[ <sp> path-name ]"},
    {"HELP", T_HELP, lex_ostr, 1, "[ <sp> <string> ]"},
    {"NOOP", T_NOOP, lex_args, 1, ""},
    {"MKD", T_MKD, lex_str1, 1, "<sp> path-name"},
    {"XMKD", T_MKD, lex_str1, 1, "<sp> path-name"},
    {"RMD", T_RMD, lex_str1, 1, "<sp> path-name"},
    {"XRMD", T_RMD, lex_str1, 1, "<sp> path-name"},
    {"PWD", T_PWD, lex_args, 1, "(return current directory)"},
    {"XPWD", T_PWD, lex_args, 1, "(return current directory)"},
    {"CDUP", T_CDUP, lex_args, 1, "(change to parent directory)"},
    {"XCDUP", T_CDUP, lex_args, 1, "(change to parent directory)"},
    {"STOU", T_STOU, lex_str1, 1, "<sp> file-name"},
    {"SIZE", T_SIZE, lex_ostr, 1, "<sp> path-name"},
    {"MDTM", T_MDTM, lex_ostr, 1, "<sp> path-name"},
    {"AUTH", T_AUTH, lex_str1, 1, "<sp> auth-type"},
    {"PBSZ", T_PBSZ, lex_args, 1, "<sp> pbsz-size"},
    {"PROT", T_PROT, lex_str1, 1, "<sp> prot-level"},
    {"CPSV", T_CPSV, lex_args, 1, "(set server in TLS passive mode)"},
    {"SSCN", T_SSCN, lex_ostr, 1, "(set server in TLS passive mode)"},
    {nullptr, 0, lex_cmd, 0, nullptr},
};

// The SITE words, ending like cmdtab with a row whose name is NULL. Three rows reuse FTP tokens
// (T_STAT, T_HELP, T_USER) instead of S_ tokens, which is why the SITE branch of run_command lets
// those three through beside the words from S_CHMOD on. Row order is the order SITE HELP lists
// them, reading down each column.
const tab sitetab[] = {
    {"CHMOD", S_CHMOD, lex_nstr, 1, "<sp> mode <sp> file-name"},
    {"TIME", S_TIME, lex_args, 1, "[ <sp> ]: Show current local time"},
    {"NEW", S_NEW, lex_ostr, 1, "[ <sp> num ]: View recent uploads"},
    {"NUKES", S_NUKES, lex_ostr, 1, "[ <sp> num ]: Show nukes from today/yesterday"},
    {"UNNUKES", S_UNNUKES, lex_ostr, 1, "[ <sp> num ]: Show UnNukes from today/yesterday"},
    {"WHO", S_WHO, lex_args, 1, "[ <sp> ]: Show who's online"},
    {"SWHO", S_SWHO, lex_args, 1, "[ <sp> ]: Show who's online (PID+TIME+IDLE+ACTION)"},
    {"STAT", T_STAT, lex_args, 1, "[ <sp> ]: Show site statistics"},
    {"STATS", S_STATS, lex_ostr, 1, "[ <sp> user ]: User xfer statistics"},
    {"TRAFFIC", S_TRAFFIC, lex_args, 1, ": View site traffic"},
    {"NUKETOP", S_NUKETOP, lex_ostr, 1, "[num] [section] [=group]: Display NukeTop"},
    {"SYSLOG", S_SYSLOG, lex_ostr, 1, "[number] [string]: View user changes log [for last <number> of days] [only entries matching this string]"},
    {"ERRLOG", S_ERRLOG, lex_ostr, 1, "[number] [string]: View the error log [for last <number> of days] [only entries matching this string]"},
    {"REQLOG", S_REQLOG, lex_ostr, 1, "[number] [string]: View request log [for last <number> of days] [only entries matching this string]"},
    {"LOGINS", S_LOGINS, lex_ostr, 1, "[number] [string]: View login log [for last <number> of days] [only entries matching this string]"},
    {"WKUP", S_WKUP, lex_ostr, 1, "[num] [section] [=group]: Week Top Uploaders"},
    {"WKDN", S_WKDN, lex_ostr, 1, "[num] [section] [=group]: Week Top Downloaders"},
    {"ALUP", S_ALUP, lex_ostr, 1, "[num] [section] [=group]: Top Uploaders"},
    {"ALDN", S_ALDN, lex_ostr, 1, "[num] [section] [=group]: Top Downloaders"},
    {"WELCOME", S_WELCOME, lex_args, 1, "[ <sp> ]: Read the welcome message"},
    {"VERS", S_VERS, lex_args, 1, "[ <sp> ]: Version information"},
    {"HELP", T_HELP, lex_ostr, 1, "[ <sp> <string> ]"},
    {"TAGLINE", S_TAGLINE, lex_ostr, 1, "[ <sp> tagline ]: View/set tagline"},
    {"MSG", S_MSG, lex_ostr, 1, "[ <sp> username <sp> message ]: View/send message(s)"},
    {"KILL", S_KILL, lex_ostr, 1, "[ <sp> pidtokill ]: Kill a PID."},
    {"KICK", S_KICK, lex_ostr, 1, "[ <sp> usertokill ]: Kick user."},
    {"EMULATE", S_EMULATE, lex_ostr, 1, "[ <sp> username ]: Become user."},
    {"RENUSER", S_RENUSER, lex_ostr, 1, "[ <sp> old_username <sp> new_username ]: Rename user."},
    {"ADDUSER", S_ADDUSER, lex_ostr, 1, "[ <sp> username <sp> password ]: Add user."},
    {"GADDUSER", S_GADDUSER, lex_ostr, 1, "[ <sp> group <sp> username <sp> password ]: Add user."},
    {"DELUSER", S_DELUSER, lex_ostr, 1, "[ <sp> username ]: Delete user."},
    {"READD", S_READD, lex_ostr, 1, "[ <sp> username ]: Re-add a deleted user."},
    {"GRPADD", S_GRPADD, lex_ostr, 1, "[ <sp> group name <sp> group info ]: Add group."},
    {"GRPDEL", S_GRPDEL, lex_ostr, 1, "[ <sp> group name ]: Delete group."},
    {"CHGRP", S_CHGRP, lex_ostr, 1, "[ <sp> username <sp> group [<sp> group]]: Change a users group(s)."},
    {"GIVE", S_GIVE, lex_ostr, 1, "[ <sp> username <sp> kilobytes <sp> message (optional)]:"},
    {"TAKE", S_TAKE, lex_ostr, 1, "[ <sp> username <sp> kilobytes <sp> message (optional)]:"},
    {"NUKE", S_NUKE, lex_ostr, 1, "[ <sp> directory <sp> ratio <sp> message ]: Nuke directory & credits."},
    {"UNNUKE", S_UNNUKE, lex_ostr, 1, "[ <sp> directory <sp> message ]: UnNuke directory & credits."},
    {"SEARCH", S_SEARCH, lex_ostr, 1, "<sp> searchstr1 [searchstr2 ...] : Find a directory on the site."},
    {"ADDIP", S_ADDIP, lex_ostr, 1, "[ <sp> username <sp> ip [...<sp> ip10] ]: Add new IP to user."},
    {"DELIP", S_DELIP, lex_ostr, 1, "[ <sp> username <sp> ip [...<sp> ip10] ]: Remove IP from user."},
    {"CHANGE", S_CHANGE, lex_ostr, 1, "[ <sp> username <sp> field <sp> value ]: Change user information."},
    {"FLAGS", S_FLAGS, lex_ostr, 1, "[ <sp> username ]: Display FLAGS for user."},
    {"DUPE", S_DUPE, lex_ostr, 1, "[-max <num>] searchstr1 [searchstr2 ...] : Search dupe database."},
    {"UNDUPE", S_UNDUPE, lex_ostr, 1, "[ <sp> file ]: Delete a file from the dupe library."},
    {"PREDUPE", S_PREDUPE, lex_ostr, 1, "[ <sp> file ]: Add a file to the dupe database."},
    {"FDUPE", S_FDUPE, lex_ostr, 1, "[ <sp> searchstr ]: Search the filedupe database."},
    {"USER", T_USER, lex_ostr, 1, "[ <sp> username ]: View all users or a specific user."},
    {"USERS", S_USERS, lex_ostr, 1, "[ <sp> option ]: Options: leech, siteop, gadmin, deleted, anonymous, glock, exempt, useredit, nuke, unnuke, undupe, kick, kill, take, give, users, idler, X (a flag), =groupname, usern*"},
    {"GROUP", S_GROUP, lex_ostr, 1, "[ <sp> groupname ]: Change group(s)."},
    {"GROUPS", S_GROUPS, lex_ostr, 1, "[ <sp> ]: Display available groups."},
    {"GRPNFO", S_GRPNFO, lex_ostr, 1, "[ <sp> groupname <sp> group nfo]: Change group nfo."},
    {"GRPREN", S_GRPREN, lex_ostr, 1, "[ <sp> oldname <sp> newname ]: Change group names."},
    {"COLOR", S_COLOR, lex_ostr, 1, "[ <sp> color [on/off/show]]: Toggle use of VT-100 color codes."},
    {"GINFO", S_GINFO, lex_ostr, 1, "[ <sp> groupname ]: Show detailed group info."},
    {"ONEL", S_ONEL, lex_ostr, 1, "[ <sp> message ]: View/Add Oneliner."},
    {"REQFILLED", S_REQFILLED, lex_ostr, 1, "[ <sp> request #]: Mark a request as filled."},
    {"SEEN", S_SEEN, lex_ostr, 1, "[ <sp> user ]: Show last time a user logged on."},
    {"LASTON", S_LASTON, lex_ostr, 1, "[num] [-user] [=group] [type]: Display a BBS style LASTONLINE listing."},
    {"REQUEST", S_REQUEST, lex_ostr, 1, "[ <sp> request ]: View/Add requests."},
    {"GPAL", S_GPAL, lex_ostr, 1, "[num] [section]: Show alltime top groups."},
    {"GPWK", S_GPWK, lex_ostr, 1, "[num] [section]: Show week top groups."},
    {"GPWD", S_GPWD, lex_ostr, 1, "[num] [section]: Show group weektop downloaders."},
    {"GPAD", S_GPAD, lex_ostr, 1, "[num] [section]: Show group alltime top downloaders."},
    {"PURGE", S_PURGE, lex_ostr, 1, "[ <sp> user ]: Purge deleted users from system."},
    {"WIPE", S_WIPE, lex_ostr, 1, "[ <sp> file ]: Wipe a file or directory."},
    {"CHPASS", S_CHPASS, lex_ostr, 1, "[ <sp> user <sp> password ]: Change a User's Password."},
    {"PASSWD", S_PASSWD, lex_ostr, 1, "[ <sp> password ]: Change password."},
    {"MONTHUP", S_MONTHUP, lex_ostr, 1, "[num] [section] [=group]: Month's Top Uploaders."},
    {"MONTHDN", S_MONTHDN, lex_ostr, 1, "[num] [section] [=group]: Month's Top Downloaders."},
    {"GPMONTHUP", S_GPMONTHUP, lex_ostr, 1, "[num] [section]: Month's Top Uploader Groups."},
    {"GPMONTHDN", S_GPMONTHDN, lex_ostr, 1, "[num] [section]: Month's Top Downloader Groups."},
    {"DAYUP", S_DAYUP, lex_ostr, 1, "[num] [section] [=group]: Day's Top Uploaders."},
    {"DAYDN", S_DAYDN, lex_ostr, 1, "[num] [section] [=group]: Day's Top Downloaders."},
    {"IDLE", S_IDLE, lex_args, 1, "[ <sp> maximum-idle-time ]"},
    {"SHOW", S_SHOW, lex_ostr, 1, "[ <sp> user ]: Show RAW UserFile."},
    {"ALIAS", S_ALIAS, lex_ostr, 1, "[ <sp> alias ] "},
    {"CDPATH", S_CDPATH, lex_ostr, 1, "[ <sp> ] "},
    {"XDUPE", S_XDUPE, lex_ostr, 1, "[0/1]: Toggle extended dupe information"},
    {"GRPCHANGE", S_GRPCHANGE, lex_ostr, 1, "[ <sp> groupname <sp> field <sp> value ]: Change group information."},
    {"GRP", S_GRP, lex_ostr, 1, "[ <sp> groupname ]: View a specific group."},
    {"CHGADMIN", S_CHGADMIN, lex_ostr, 1, "[ <sp> username <sp> group ]: Change a users gadmin access."},
    {nullptr, 0, lex_cmd, 0, nullptr},
};

// A linear scan that stops at the NULL-name row, so every table must end with one. strcmp makes
// the match case-sensitive, and callers must pass an upper-case name (help upper-cases its word
// first). With duplicate names the first row wins.
const tab *lookup(const tab *table, const char *name) {
    for (const tab *p = table; p->name; ++p)
        if (strcmp(name, p->name) == 0) return p;
    return nullptr;
}

// Gives the HELP column width: the longest name plus at least one byte for the blank or '*'
// marker, rounded up to a multiple of 8. It also counts the rows into *entries. The FTP table's
// longest name, "XCDUP" (5), gives (5+8)&~7 = 8. The SITE table's 9-letter names, such as
// "GPMONTHUP", give (9+8)&~7 = 16.
static int column_width(const tab *table, int *entries) {
    size_t longest = 0;
    int n = 0;
    for (const tab *p = table; p->name; ++p, ++n)
        longest = std::max(longest, strlen(p->name));
    *entries = n;
    // An empty table still gets a usable width, so the 76/width division in help cannot divide by
    // zero.
    if (n == 0) return 8;
    // Because of the rounding, the width always exceeds the longest name by at least one. help
    // relies on this when it pads with width - strlen - 1.
    return static_cast<int>((longest + 8) & ~static_cast<size_t>(7));
}

// Sends one finished line, CRLF added, directly to the control connection with no reply code. It
// is used for the body lines between a listing's opening stringreply and the reply that closes it.
static void write_raw(const std::string& line) {
    std::string s = line + "\r\n";
    ctrl_write(s.data(), s.size());
}

// The custom SITE commands that this user may run, as HELP lists them.
static void list_custom_commands() {
    // cur carries getaclentry's position between calls, so each call returns the next `site_cmd`
    // entry.
    acl_entry *cur = nullptr;
    while (acl_entry *e = getaclentry("site_cmd", &cur)) {
        // Unlike the loops in alias and cdpath, an entry without a first argument is skipped, not
        // treated as the end of the list.
        if (!e->arg[0]) continue;
        std::string word = e->arg[0];
        // The word is lower-cased so that both the right name tested and the word shown are lower
        // case, whatever case the entry uses.
        for (char& c : word) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        std::string right = "custom-" + word;
        // Caps the right name at 99 characters before it goes to has_access.
        if (right.size() > 99) right.resize(99);
        // Only words for which the user holds the matching custom-<word> right are listed, each as
        // a 214 continuation line.
        if (has_access(right.c_str(), 1, 0, nullptr)) lreply(214, "  %s", word.c_str());
    }
}

// With no word, renders the whole table in columns and then adds the custom commands and a contact
// line. With a word, answers for that one row. Either way the reply is complete.
void help(const tab *table, const char *word) {
    // The "SITE " prefix depends on which table the caller passes; only sitetab gets it.
    const char *prefix = table == sitetab ? "SITE " : "";
    int entries;
    int width = column_width(table, &entries);
    if (!word) {
        // Fits as many columns as the width allows in 76 characters, at least one. The FTP table's
        // width of 8 gives 9 columns, and its 56 rows then need (56+8)/9 = 7 rows. The SITE
        // table's width of 16 gives 4 columns.
        int columns = std::max(1, 76 / width);
        int rows = (entries + columns - 1) / columns;
        stringreply(214, str::help_header, 1, prefix);
        for (int r = 0; r < rows; ++r) {
            std::string line = "   ";
            // Fills the table column by column: row r holds entries r, r+rows, r+2*rows and so on.
            // With 7 rows, the first line shows entries 0, 7, 14, …, 49.
            for (int i = r; i < entries; i += rows) {
                const tab& row = table[i];
                line += row.name;
                // The marker byte is a blank for implemented rows and '*' for unimplemented ones.
                // This is the "+1" inside the width.
                line += row.implemented ? ' ' : '*';
                // Only entries that have a neighbour to their right are padded, so lines carry no
                // trailing blanks. For "USER" in an 8-wide column the padding is 8-4-1 = 3.
                if (i + rows < entries)
                    line.append(static_cast<size_t>(width) - strlen(row.name) - 1, ' ');
            }
            write_raw(line);
        }
        stringreply(214, str::help_custom_header, 1);
        list_custom_commands();
        acl_entry *cur = nullptr;
        acl_entry *email = getaclentry("email", &cur);
        // The contact line closes the reply.
        stringreply(214, str::help_contact, 0, email && email->arg[0] ? email->arg[0] : default_email);
        return;
    }
    // The word is copied before upper-casing, because upper works in place and the caller's string
    // must stay unchanged. Upper-casing makes "help retr" match the upper-case row names.
    std::string w = word;
    upper(w.data());
    const tab *row = lookup(table, w.c_str());
    // An unknown word is answered with 502 and echoed back upper-cased. Unimplemented rows get the
    // column width as an extra format argument.
    if (!row) stringreply(502, str::unknown_command, 0, w.c_str());
    else if (row->implemented) stringreply(214, str::help_syntax, 0, prefix, row->name, row->help);
    else stringreply(214, str::help_unimplemented_row, 0, prefix, width, row->name, row->help);
}

// With no argument, lists every `alias` entry as a name and its expansion. With an argument, shows
// the one alias whose name matches exactly and case-sensitively.
void alias(const char *arg) {
    acl_entry *cur = nullptr;
    if (!arg) {
        stringreply(214, str::alias_header, 1);
        while (acl_entry *e = getaclentry("alias", &cur)) {
            // The listing ends at the first entry that lacks either argument, even if complete
            // entries follow it.
            if (!e->arg[0] || !e->arg[1]) break;
            write_raw(strprintf("   %-8s %s", e->arg[0], e->arg[1]));
        }
        // An empty 214 closes the multi-line listing started by the header.
        reply(214, "%s", "");
        return;
    }
    while (acl_entry *e = getaclentry("alias", &cur)) {
        // During a lookup, incomplete entries are skipped instead of ending the search, so this
        // can find an alias that the listing above stops before. If names repeat, the first match
        // wins.
        if (e->arg[0] && e->arg[1] && strcmp(e->arg[0], arg) == 0) {
            stringreply(214, str::alias_line, 0, e->arg[0], e->arg[1]);
            return;
        }
    }
    // Reached when no entry matched, including when there are no `alias` entries at all.
    stringreply(502, str::no_such_alias, 0, arg);
}

// Lists the first argument of each `cdpath` entry, stopping at the first entry without one. An
// empty 214 then closes the reply.
void cdpath() {
    stringreply(214, str::cdpath_header, 1);
    acl_entry *cur = nullptr;
    while (acl_entry *e = getaclentry("cdpath", &cur)) {
        if (!e->arg[0]) break;
        write_raw(std::string("  ") + e->arg[0]);
    }
    reply(214, "%s", "");
}
