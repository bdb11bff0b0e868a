// SITE subcommands: the argument forms, the login and rights tests, and the
// dispatch of every SITE word to its action.
#include "control/sitecmd.h"

#include "accounts/membership.h"
#include "accounts/rights.h"
#include "accounts/userrec.h"
#include "admin/adduser.h"
#include "admin/deluser.h"
#include "admin/groupcmds.h"
#include "admin/groupedit.h"
#include "admin/grouplists.h"
#include "admin/ipmasks.h"
#include "admin/purge.h"
#include "admin/renuser.h"
#include "control/cmdtab.h"
#include "control/grammar.h"
#include "control/lexer.h"
#include "control/siteroute.h"
#include "control/siteself.h"
#include "db/dupefile.h"
#include "db/request.h"
#include "process/globals.h"
#include "process/strnames.h"
#include "session/access.h"
#include "session/online_site.h"
#include "session/online_who.h"
#include "site/credits.h"
#include "site/dupesearch.h"
#include "site/newdirs.h"
#include "site/nuke.h"
#include "site/requests.h"
#include "site/toplist.h"
#include "site/traffic.h"
#include "site/userinfo.h"
#include "site/userlists.h"
#include "site/wipe.h"
#include "texts/message.h"
#include "texts/showlog.h"
#include "transfer/xdupe.h"
#include "wire/reply.h"

#include <cctype>
#include <string>

// Dispatches the SITE subcommands: site_command reads the word's argument in the form the rules
// table allows, checks login and the right for that form, then passes the word, its name and the
// argument (null when there is none) to act. CHMOD and IDLE are parsed on their own before the
// table is consulted, because their arguments are numbers rather than free text. The fifteen
// top-list words share one rule and one handler, told apart by the kind in top_kinds. act either
// calls the owning handler or shows the word's help page when a needed argument is missing, and
// most plain answers close with site_done's 200. commandret is the failure flag that this code and
// the handlers set.
void site_done() { stringreply(200, str::command_ok, 0); }

// Shows the help text named site.<word in lower case> and closes with site_done's 200. For
// example, the name GINFO shows site.ginfo. act uses it when a word that needs an argument arrives
// without one.
void site_help_page(const char *word) {
    std::string w = word;
    // Each byte is cast to unsigned char before tolower, because a negative char value is outside
    // tolower's allowed range.
    for (char& c : w) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    show_help(200, "site.%s", w.c_str());
    site_done();
}

// site_command rejects a present argument for BARE and a missing one for WITH_ARG with a syntax
// error, before any rights test.
enum form : unsigned char {
    BOTH,     // with and without argument
    BARE,     // without argument only
    WITH_ARG, // with argument only
};

// Rights tested before the action; NULL: none here (the action tests
// quietly itself, or the word has no right).
struct site_rule {
    // The lexer's token for the SITE word. rule_of finds it by a linear scan, so a token listed
    // twice would only ever match its first entry.
    int token;
    form forms;
    const char *right;     // without argument
    const char *right_arg; // with argument
};

// Lists every SITE word that act handles, except CHMOD and IDLE, which site_command parses itself,
// and the top lists, which rule_of's shared rule covers. A word with no entry makes site_command
// return before it reads any argument.
static const site_rule rules[] = {
    {S_TIME, BARE, "-misc", nullptr},
    {S_NEW, BOTH, "-dirs", "-dirs"},
    {S_NUKES, BOTH, "-dirs", "-dirs"},
    {S_UNNUKES, BOTH, "-dirs", "-dirs"},
    {S_WHO, BARE, "-who", nullptr},
    {S_SWHO, BARE, "-swho", nullptr},
    {T_STAT, BARE, nullptr, nullptr},
    {S_STATS, BOTH, "-stats", "-stats"},
    {S_TRAFFIC, BARE, "-traffic", nullptr},
    {S_SYSLOG, BOTH, "-syslog", "-syslog"},
    {S_ERRLOG, BOTH, "-errlog", "-errlog"},
    {S_REQLOG, BOTH, "-reqlog", "-reqlog"},
    {S_LOGINS, BOTH, "-logins", "-logins"},
    {S_WELCOME, BARE, "-info", nullptr},
    {S_VERS, BARE, "-misc", nullptr},
    {T_HELP, BOTH, "-help", "-help"},
    {S_TAGLINE, BOTH, "-user", "-user"},
    {S_MSG, BOTH, "-msg", "-msg"},
    {S_KILL, BOTH, "-kill", "-kill"},
    {S_KICK, BOTH, "-kick", "-kick"},
    {S_EMULATE, WITH_ARG, nullptr, nullptr},
    {S_RENUSER, BOTH, "-renuser", "-renuser"},
    {S_ADDUSER, BOTH, "-adduser", "-adduser"},
    {S_GADDUSER, BOTH, "-gadduser", "-gadduser"},
    {S_DELUSER, BOTH, "-deluser", "-deluser"},
    {S_READD, BOTH, "-readd", "-readd"},
    {S_GRPADD, BOTH, "-grpadd", "-grpadd"},
    {S_GRPDEL, BOTH, "-grpdel", "-grpdel"},
    {S_CHGRP, BOTH, "-chgrp", "-chgrp"},
    {S_GIVE, BOTH, "-give", "-give"},
    {S_TAKE, BOTH, "-take", "-take"},
    {S_NUKE, BOTH, "-nuke", "-nuke"},
    {S_UNNUKE, BOTH, "-unnuke", "-unnuke"},
    {S_SEARCH, BOTH, "-dirs", "-dirs"},
    {S_ADDIP, BOTH, "-addip", "-addip"},
    {S_DELIP, BOTH, nullptr, nullptr},
    {S_CHANGE, BOTH, "-change", nullptr},
    {S_FLAGS, BOTH, "-flags", "-flags"},
    {S_DUPE, BOTH, "-dirs", "-dirs"},
    {S_UNDUPE, BOTH, "-undupe", "-undupe"},
    {S_PREDUPE, BOTH, "-predupe", "-predupe"},
    {S_FDUPE, BOTH, "-dirs", "-dirs"},
    {T_USER, BOTH, "-users", "-user"},
    {S_USERS, BOTH, "-users", "-users"},
    {S_GROUP, BOTH, "-group", "-group"},
    {S_GROUPS, BARE, "-groups", nullptr},
    {S_GRPNFO, BOTH, "-grpnfo", "-grpnfo"},
    {S_GRPREN, BOTH, "-grpren", "-grpren"},
    {S_COLOR, BOTH, "-misc", "-misc"},
    {S_GINFO, BOTH, "-ginfo", "-ginfo"},
    {S_ONEL, BOTH, "-onel", "-oneladd"},
    {S_REQFILLED, BOTH, "-request", "-request"},
    {S_SEEN, BOTH, "-seen", "-seen"},
    {S_LASTON, BOTH, "-laston", "-laston"},
    {S_REQUEST, BOTH, "-request", "-requestadd"},
    {S_PURGE, BOTH, "-purge", "-purge"},
    {S_WIPE, BOTH, "-wipe", "-wipe"},
    {S_CHPASS, BOTH, "-chpass", "-chpass"},
    {S_PASSWD, BOTH, "-passwd", "-passwd"},
    {S_SHOW, BOTH, "-show", "-show"},
    {S_ALIAS, BOTH, "-dirs", "-dirs"},
    {S_CDPATH, BARE, "-dirs", nullptr},
    {S_XDUPE, BOTH, nullptr, nullptr},
    {S_GRPCHANGE, BOTH, "-grpchange", "-grpchange"},
    {S_GRP, BOTH, "-grp", "-grp"},
    {S_CHGADMIN, BOTH, "-chgadmin", "-chgadmin"},
};

// The top lists: one handler, told apart by kind.
static const struct {
    int token;
    // Passed unchanged to site_stats. Kinds start at 1, so top_kind's 0 can mean that the word is
    // no top list.
    int kind;
} top_kinds[] = {
    {S_WKUP, 1}, {S_WKDN, 2}, {S_ALUP, 3}, {S_ALDN, 4}, {S_DAYUP, 5}, {S_DAYDN, 6},
    {S_MONTHUP, 7}, {S_MONTHDN, 8}, {S_GPAL, 9}, {S_GPWK, 10}, {S_NUKETOP, 11},
    {S_GPWD, 12}, {S_GPAD, 13}, {S_GPMONTHUP, 14}, {S_GPMONTHDN, 15},
};

// Maps a token to its top-list kind by a linear scan, or returns 0 when the word is not a top
// list. act and rule_of both treat that 0 as false.
static int top_kind(int word) {
    for (const auto& t : top_kinds)
        if (t.token == word) return t.kind;
    return 0;
}

static const site_rule *rule_of(int word) {
    // One rule for all the top lists: both forms are allowed, and each form needs -stats. Its
    // token field is never read, because the caller already knows the word.
    static const site_rule top = {0, BOTH, "-stats", "-stats"};
    if (top_kind(word)) return &top;
    for (const auto& r : rules)
        if (r.token == word) return &r;
    return nullptr;
}

// Handlers with a result: the command fails unless the handler succeeds.
#define RESULT_OF(fn, ...) (void)(commandret = fn(__VA_ARGS__))

// The help page without argument, the handler with one.
static void help_or(const char *name, char *text, void (*h)(int, char *)) {
    // A null text means no argument was typed. The handler is only called when there is one.
    if (!text) return site_help_page(name);
    h(200, text);
}
// Expands against act's own name and text, so it can only be used inside act.
#define HELP_OR(fn) help_or(name, text, fn)

static void log_viewer(char *text, const char *log) {
    show_log(200, text, log);
}

// Runs the action for a word whose form and rights site_command has already checked; text is null
// when no argument was given. A top-list word without an argument lists 10 entries: SITE WKUP
// alone calls site_stats(200, 1, "10").
static void act(int word, const char *name, char *text) {
    if (int kind = top_kind(word)) {
        site_stats(200, kind, text ? text : "10");
        site_done();
        return;
    }
    switch (word) {
    // These handlers return a result that becomes commandret, and each of them needs an argument.
    case S_KILL: case S_KICK: case S_ADDUSER: case S_DELUSER: case S_NUKE: case S_UNNUKE:
    case S_WIPE:
        if (!text) return site_help_page(name);
        // commandret reads as failed while the handler runs, until RESULT_OF stores the handler's
        // return value.
        commandret = 1;
        switch (word) {
        case S_KILL: return RESULT_OF(dokill, 200, text);
        case S_KICK: return RESULT_OF(killuser, 200, text);
        case S_ADDUSER: return RESULT_OF(adduser, 200, nullptr, text);
        case S_DELUSER: return RESULT_OF(deluser, 200, text);
        case S_NUKE: return RESULT_OF(nuke, 200, text);
        case S_UNNUKE: return RESULT_OF(unnuke, 200, text);
        // Only S_WIPE reaches this default, given the outer case list.
        default: return RESULT_OF(sitewipe, 200, text);
        }
    case S_GADDUSER: return text ? site_gadduser(text) : site_help_page(name);
    case S_GRPCHANGE: return text ? site_grpchange(text) : site_help_page(name);
    case S_CHANGE: return text ? site_change(text) : site_help_page(name);
    case S_MSG: return text ? site_msg(text) : site_help_page(name);
    case S_GRPADD: return HELP_OR(groupadd);
    case S_GRPDEL: return HELP_OR(groupdel);
    case S_GRPREN:
        if (!text) return site_help_page(name);
        // load_groups runs after every rename, whatever group_rename's outcome.
        group_rename(200, text);
        load_groups();
        return;
    case S_GRPNFO: return HELP_OR(groupdesc);
    case S_GRP: return HELP_OR(showgroup);
    case S_CHGRP: return HELP_OR(sgroup);
    case S_CHGADMIN: return HELP_OR(changegroupadmin);
    case S_PURGE: return HELP_OR(purge_users);
    case S_TAKE: return HELP_OR(take_credits);
    case S_GIVE: return HELP_OR(give_credits);
    case S_SEARCH: return HELP_OR(slocate);
    case S_ADDIP: return text ? site_addip(text) : site_help_page(name);
    // DELIP tests its rights and its missing argument itself, so text may be null here.
    case S_DELIP: return site_delip(text);
    case S_REQFILLED:
        if (!text) return site_help_page(name);
        request_filled(text);
        return;
    case S_SHOW:
        if (!text) return site_help_page(name);
        show_userfile(200, text);
        return;
    case S_DUPE:
    case S_FDUPE:
        if (!text) return site_help_page(name);
        if (word == S_DUPE) {
            sitedupe(200, text);
            site_done();
        } else {
            sitefdupe(200, text);
            site_done();
        }
        return;
    case S_UNDUPE:
        if (!text) return site_help_page(name);
        delete_dupe(text, 1);
        site_done();
        return;
    case S_PREDUPE: {
        if (!text) return site_help_page(name);
        // When add_dupe returns zero, the answer is dupe_not_added naming the text, and no closing
        // 200 is sent.
        int added = add_dupe(text);
        if (added) site_done();
        else stringreply(200, str::dupe_not_added, 0, text);
        return;
    }
    case S_NUKES: case S_UNNUKES: case S_LASTON: return site_lastlist(word, text);
    case S_NEW: return site_new(text);
    case S_SYSLOG: return log_viewer(text, "sysop.log");
    case S_ERRLOG: return log_viewer(text, "error.log");
    case S_REQLOG: return log_viewer(text, "request.log");
    case S_LOGINS: return log_viewer(text, "login.log");
    case S_TIME:
        display_time();
        return;
    case S_WHO:
    case S_SWHO:
        who(200, word == S_WHO);
        site_done();
        return;
    case T_STAT: return site_stat();
    case S_TRAFFIC:
        site_traffic(200);
        site_done();
        return;
    case S_WELCOME: return site_welcome();
    case S_VERS: return stringreply(200, str::version, 0, version);
    case S_GROUPS:
        list_available_groups(200);
        return;
    case S_CDPATH: return cdpath();
    case S_ALIAS: return alias(text);
    case T_HELP: return site_helpcmd(text);
    // Without an argument, STATS and FLAGS use the session user's own name.
    case S_STATS:
        show_xferstats(200, text ? text : uf.name);
        return;
    case S_FLAGS:
        display_flags(text ? text : uf.name);
        return;
    // With a name, shows that user's record. Without one, shows the whole list followed by a count
    // of the users it listed.
    case T_USER:
        if (text) {
            showuser(200, text);
        } else {
            int n = userlist(200);
            stringreply(200, str::users_listed_count, 0, n);
        }
        return;
    case S_USERS:
        // Without an argument, list_detail is given "ALL".
        list_detail(200, text ? text : "ALL");
        return;
    case S_TAGLINE:
        // With text, the tagline is set and its result becomes commandret. Without text, the
        // stored tagline is shown.
        if (text) commandret = tagline(text);
        else stringreply(200, str::tagline_shown, 0, uf.tagline);
        return;
    case S_GROUP:
        // With a name, setgroup gives the only answer; only the listing closes with site_done.
        if (text) {
            setgroup(200, text);
            return;
        }
        list_groups(200);
        site_done();
        return;
    case S_GINFO: return site_ginfo(text);
    case S_COLOR: return site_color(text);
    case S_XDUPE:
        // XDUPE has no rights in the table. With text the mode is set; without text it is read
        // back.
        if (text) {
            set_xdupemode(text);
        } else {
            get_xdupemode();
        }
        return;
    case S_ONEL: return site_onel(text);
    case S_REQUEST: return site_request(text);
    case S_SEEN:
        // SEEN, RENUSER, PASSWD and CHPASS answer a missing argument with a usage text instead of
        // the help page, and READD lists the deleted users instead.
        if (!text) return stringreply(200, str::user_name_needed, 0);
        seen_user(200, text);
        return;
    case S_RENUSER:
        if (!text) return stringreply(200, str::renuser_usage, 0);
        renuser(200, text);
        return;
    case S_READD:
        if (!text) return site_readd_list();
        readd(200, text);
        return;
    case S_PASSWD:
        if (text) return site_passwd(text);
        return stringreply(200, str::passwd_usage, 0);
    case S_CHPASS:
        if (text) return site_chpass(text);
        return stringreply(200, str::chpass_usage, 0);
    // EMULATE is WITH_ARG, so text is never null here.
    case S_EMULATE: return site_emulate(text);
    }
}

// SITE SP word: the word's form, then login, rights and the action.
void site_command(int word) {
    // The name is read before any further token is lexed, since each yylex call can replace
    // yylval. act needs the name for help pages.
    const char *name = yylval.name;
    if (!check_login()) return;
    // CHMOD takes SP, a number and a path, all read before the rights test. A malformed command is
    // therefore a syntax error even for a user without -chmod.
    if (word == S_CHMOD) {
        if (!expect(SP) || !expect(NUMBER)) return;
        // Read at once, because text_argument lexes further tokens. This is the mode as typed,
        // with num_big set when it did not fit; site_chmod converts it from octal.
        long long mode = yylval.num;
        bool big = yylval.num_big;
        std::string path;
        if (!text_argument(&path)) return;
        if (!has_access("-chmod", 0, 0, nullptr)) {
            commandret = 1;
            return;
        }
        return site_chmod(mode, big, path.c_str());
    }
    // IDLE takes an optional number: SITE IDLE alone shows the setting, and SITE IDLE 600 asks for
    // 600 seconds. The line must end after the number, or straight away when there is none.
    if (word == S_IDLE) {
        int tok = yylex();
        bool present = tok == SP;
        long long seconds = 0;
        bool big = false;
        if (present) {
            if (!expect(NUMBER)) return;
            seconds = yylval.num;
            big = yylval.num_big;
            tok = yylex();
        }
        if (tok != CRLF) return syntax_error(tok);
        if (!has_access("-misc", 0, 0, nullptr)) {
            commandret = 1;
            return;
        }
        return site_idle(present, seconds, big);
    }
    // A null rule means the table does not know the word, and nothing more is read or answered
    // here.
    const site_rule *rule = rule_of(word);
    std::string text;
    bool present;
    if (!rule || !optional_argument(&text, &present)) return;
    // For example, SITE TIME now is refused as STRING because TIME is BARE, and a bare SITE
    // EMULATE is refused as CRLF because EMULATE is WITH_ARG.
    if ((present && rule->forms == BARE) || (!present && rule->forms == WITH_ARG))
        return syntax_error(present ? STRING : CRLF);
    // The right depends on the form: SITE ONEL needs -onel and SITE ONEL hi needs -oneladd. A null
    // right skips the test.
    const char *right = present ? rule->right_arg : rule->right;
    if (right && !has_access(right, 0, 0, nullptr)) {
        commandret = 1;
        return;
    }
    // text.data() points into this function's string, so it stays valid only while act runs.
    act(word, name, present ? text.data() : nullptr);
}
