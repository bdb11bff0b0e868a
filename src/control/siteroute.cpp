// SITE words whose argument decides which handler runs, whose argument is
// checked before the handler, or whose listing is framed by head and foot
// texts.
#include "control/siteroute.h"

#include "accounts/membership.h"
#include "accounts/rights.h"
#include "accounts/userrec.h"
#include "admin/adduser.h"
#include "admin/gfchange.h"
#include "admin/grouplists.h"
#include "admin/ipmasks.h"
#include "admin/useradmin.h"
#include "admin/site_passwd.h"
#include "admin/ufchange.h"
#include "admin/ufchange_batch.h"
#include "control/cmdtab.h"
#include "control/grammar.h"
#include "control/lexer.h"
#include "control/sitecmd.h"
#include "db/nukelog.h"
#include "db/oneliners.h"
#include "db/request.h"
#include "process/config.h"
#include "process/globals.h"
#include "process/strnames.h"
#include "process/util.h"
#include "session/access.h"
#include "site/laston.h"
#include "site/msgread.h"
#include "site/msgsend.h"
#include "site/newdirs.h"
#include "site/nukelist.h"
#include "site/onel.h"
#include "site/requests.h"
#include "site/userlists.h"
#include "texts/message.h"
#include "transfer/xferlog.h"
#include "wire/reply.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <strings.h>
#include <sys/stat.h>

// Routes SITE words whose argument chooses the handler, checks or reshapes the argument before the
// owning handler runs, and frames listings with head and foot texts. The prefix forms follow one
// convention through starts_with_blank: "{ " passes the whole text to a multi-target handler, and
// "* " passes the text after the prefix to an all-target handler. For CHANGE and MSG, "=" passes
// the text after it to a group handler. Handlers with a result set commandret to 1 before the call
// and store their result after it, and the framed listings end with site_done's 200.
static bool starts_with_blank(const char *text, char c) { return text[0] == c && text[1] == ' '; }

// group, user name, then the rest for the account creation.
void site_gadduser(char *text) {
    // Splits the argument at blanks. "staff bob pass x" gives group staff, name bob and rest "pass
    // x", and adduser receives "bob pass x". With no rest, the argument becomes the name followed
    // by two blanks. Only one blank after the name is dropped; any further blanks stay in the
    // rest.
    std::string s = text;
    size_t g0 = s.find_first_not_of(' ');
    size_t g1 = g0 == std::string::npos ? g0 : s.find(' ', g0);
    size_t u0 = g1 == std::string::npos ? g1 : s.find_first_not_of(' ', g1);
    // Fewer than two words, which includes an empty or all-blank argument, is a usage error.
    if (u0 == std::string::npos) {
        stringreply(530, str::gadduser_usage, 0);
        commandret = 1;
        return;
    }
    size_t u1 = s.find(' ', u0);
    std::string group = s.substr(g0, g1 - g0);
    std::string name = s.substr(u0, u1 == std::string::npos ? std::string::npos : u1 - u0);
    std::string rest = u1 == std::string::npos ? "" : s.substr(u1 + 1);
    std::string arg = name + " " + (rest.empty() ? " " : rest);
    // The argument handed to adduser is capped at 8191 characters.
    if (arg.size() > 8191) arg.resize(8191);
    commandret = 1;
    int r = adduser(200, group.c_str(), arg.data());
    commandret = r;
}

void site_grpchange(char *text) {
    commandret = 1;
    int r;
    // "* x" reaches gfchange_all as "x". A lone "{" or "*" without the blank goes to gfchange as
    // typed.
    if (starts_with_blank(text, '{')) r = gfchange_mult(text);
    else if (starts_with_blank(text, '*')) r = gfchange_all(text + 2);
    else r = gfchange(200, text, 0);
    commandret = r;
}

void site_change(char *text) {
    commandret = 1;
    int r;
    if (starts_with_blank(text, '{')) r = ufchange_mult(text);
    else if (starts_with_blank(text, '*')) r = ufchange_all(text + 2);
    else if (text[0] == '=') r = ufchange_grp(text + 1);
    else r = ufchange(200, text, 0);
    commandret = r;
}

void site_msg(char *text) {
    // The keywords only match the whole argument, in any case, and they are tested before the
    // prefixes. A message whose whole text is "read" is therefore never sent.
    if (strcasecmp(text, "read") == 0) read_msgs(200, 1);
    else if (strcasecmp(text, "tread") == 0) read_msgs(200, 0);
    else if (strcasecmp(text, "save") == 0) save_msgs(200);
    else if (strcasecmp(text, "purge") == 0) {
        del_msgs();
        stringreply(200, str::read_messages_removed, 0);
    } else if (starts_with_blank(text, '{')) send_mult_msg(text);
    else if (starts_with_blank(text, '*')) send_glob_msg(text + 2);
    else if (text[0] == '=') send_grp_msg(text + 1);
    else send_msg(200, text, 1);
}

void site_addip(char *text) {
    continuation_hold lines; // the masks' lines take the code of the close
    std::string copy(text);
    char *rest = copy.data();
    // next_word works on a copy, so addip still receives the whole argument. The first word, cut
    // to 23 characters, names the user in the failure reply.
    char *word = next_word(&rest);
    std::string user = word ? std::string(word, strnlen(word, 23)) : std::string();
    // The lines of the masks come first; the close says whether they were stored.
    int written = addip(200, text);
    // A zero from addip closes with the plain 200. Any other value goes, with the user name, to
    // unwritten_reply, and the command fails.
    if (written == 0) return site_done();
    unwritten_reply(200, user.c_str(), written);
    commandret = 1;
}

void site_delip(char *text) {
    // Either right admits the user. The rights are tested before the argument, so a user with
    // neither is refused even for a bare DELIP.
    if (!has_access("-delip", 1, 0, nullptr) && !has_access("-delownip", 1, 0, nullptr)) {
        nareply("-delip");
        commandret = 1;
        return;
    }
    if (!text) return site_help_page("DELIP");
    delip(200, text);
}

static void password_change(int other, char *text) {
    commandret = 1;
    // other is 0 for PASSWD and 1 for CHPASS. A nonzero result becomes commandret and is answered
    // with password_not_changed.
    int r = userpass(200, other, text);
    commandret = r;
    if (r) stringreply(200, str::password_not_changed, 0);
    else site_done();
}

void site_passwd(char *text) {
    // The limit applies to the typed text alone. The session user's name is then put in front, so
    // bob typing SITE PASSWD secret gives userpass "bob secret".
    if (strlen(text) > 20) {
        stringreply(200, str::password_too_long, 0, 20);
        commandret = 1;
        return;
    }
    std::string arg = std::string(uf.name) + " " + text;
    password_change(0, arg.data());
}

void site_chpass(char *text) { password_change(1, text); }

void site_stat() {
    // Once the right has been granted, icandositestat skips the test on later calls.
    if (!icandositestat && !has_access("-stat", 1, 0, nullptr)) {
        nareply("-stat");
        commandret = 1;
        return;
    }
    icandositestat = 1;
    show_stats(0);
}

void site_welcome() {
    acl_entry *cur = nullptr;
    // Walks the welcome_msg entries in order and stops at the first one that lacks either of its
    // first two arguments. Each entry the user matches shows the message file named by its first
    // argument, or a notice when that file cannot be shown.
    while (acl_entry *e = getaclentry("welcome_msg", &cur)) {
        if (!e->arg[0] || !e->arg[1]) break;
        if (has_access("welcome_msg", 1, 1, e) && !show_message(200, e->arg[0]))
            stringreply(200, str::welcome_missing, 1);
    }
    site_done();
}

// The group name as the listing reads it: without the blanks around it.
static std::string_view bare_name(std::string_view v) {
    auto blank = [](char c) { return isspace(static_cast<unsigned char>(c)) != 0; };
    while (!v.empty() && blank(v.front())) v.remove_prefix(1);
    while (!v.empty() && blank(v.back())) v.remove_suffix(1);
    return v;
}

void site_ginfo(char *text) {
    char group[24];
    if (!text) {
        // Without an argument, only a group administrator with a first administered group gets
        // that group's info; anyone else sees the help page.
        if (!has_type(uf.flags, FLAG_GADMIN) || !first_gadmin_group(group)) return site_help_page("GINFO");
        groupinfo(200, group);
        return;
    }
    // Other users get the name exactly as typed, blanks included.
    if (!has_type(uf.flags, FLAG_GADMIN)) return groupinfo(200, text);
    // A group administrator sees only the groups administered: the test
    // judges the very name the listing is made for, or " g2" would pass as
    // no group and then be listed as g2. The name is cut to its 23
    // characters after the blanks around it go, and again bare after the cut.
    std::string name(bare_name(bare_name(text).substr(0, sizeof group - 1)));
    kv_strncpy(group, name.c_str(), sizeof group);
    // Only an existing group that the user does not administer is refused. A name that is no group
    // goes on to groupinfo.
    if (isgroup(group, 0, 0, 0) && !isgadmin(&uf, group)) return stringreply(200, str::not_group_admin_of, 0, name);
    groupinfo(200, group);
}

void site_helpcmd(char *text) {
    // With a word, help for that word comes from sitetab. Without one, the site.help page in the
    // data directory is shown when the file exists; otherwise help over sitetab runs with no word.
    if (text) return help(sitetab, text);
    std::string page = std::string(datapath) + "/help/site.help";
    struct stat st;
    if (stat(page.c_str(), &st) == 0) {
        show_help(200, "site.help");
        stringreply(200, str::site_help_end, 0);
    } else {
        help(sitetab, nullptr);
    }
}

void site_readd_list() {
    show_help(200, "site.readd.top");
    int n = list_deleted_users(200);
    if (n == 0) stringreply(200, str::no_deleted_users, 1);
    show_help(200, "site.readd.bottom");
    site_done();
}

// Head text, listing, foot text, final 200/7; the rows shown.
static int framed(const char *name, int (*body)(int)) {
    show_text(200, "%s.head", name);
    int shown = body(200);
    show_text(200, "%s.foot", name);
    site_done();
    return shown;
}

// ONEL and REQUEST: add with a text, list without; an empty list fails.
static void add_or_list(char *text, const char *name, int (*add)(char *), int (*show)(int)) {
    // An empty listing still ends with framed's 200, but the command counts as failed: fewer than
    // 1 row sets commandret.
    if (text) commandret = add(text);
    else if (framed(name, show) < 1) commandret = 1;
}
#define ADD_OR_LIST(name, add, show) add_or_list(text, name, add, show)

void site_onel(char *text) { ADD_OR_LIST("onel", add_oneliner, show_oneliners); }
void site_request(char *text) { ADD_OR_LIST("request", add_request, show_requests); }

void site_new(char *text) {
    show_text(200, "new.head");
    // With no argument, 10 entries are listed. ". 25" gives "." and 25; ".", ". " or ".x" give "."
    // and 10. Any other text goes through as typed, with no first argument.
    if (!text) show_newx(200, nullptr, "10");
    else if (text[0] == '.' && text[1] == ' ' && text[2]) show_newx(200, ".", text + 2);
    else if (text[0] == '.') show_newx(200, ".", "10");
    else show_newx(200, nullptr, text);
    show_text(200, "new.foot");
    site_done();
}

// NUKES, UNNUKES and LASTON.
void site_lastlist(int word, char *text) {
    // The name picks the head and foot texts, for example nukes.head and nukes.foot. NUKES and
    // UNNUKES default to 10, and LASTON to an empty argument.
    const char *name = word == S_NUKES ? "nukes" : word == S_UNNUKES ? "unnukes" : "laston";
    show_text(200, "%s.head", name);
    if (word == S_NUKES) list_nukes(200, text ? text : "10");
    else if (word == S_UNNUKES) list_unnukes(200, text ? text : "10");
    else show_lastonline(200, text ? text : "");
    show_text(200, "%s.foot", name);
    site_done();
}
