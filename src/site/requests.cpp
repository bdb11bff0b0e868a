// SITE REQUEST, SITE REQFILLED and the %REQS directive over the requests
// file: each command checks its argument, has the file changed and answers.
#include "site/requests.h"

#include "accounts/userrec.h"
#include "accounts/usertext.h"
#include "db/request.h"
#include "process/config.h"
#include "process/globals.h"
#include "process/log.h"
#include "process/strnames.h"
#include "process/util.h"
#include "site/msgsend.h"
#include "wire/reply.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

int show_requests(int code) {
    acl_entry *e = requests_line();
    if (!e) {
        stringreply(code, str::requests_disabled, 1);
        return 0;
    }
    std::vector<request_entry> list;
    if (!read_requests(e->arg[0], list)) {
        stringreply(code, str::no_open_requests, 1);
        return 0;
    }
    int n = 0;
    for (request_entry &r : list) {
        // Texts of other users: shown, never obeyed as terminal sequences.
        std::string who = printable(r.head.substr(0, 24));
        std::string what = printable(trim(r.text.data()));
        stringreply(code, str::request_line, 1, ++n, who.c_str(), what.c_str());
    }
    return n;
}

int add_request(char *text) {
    if (strlen(text) <= 2) {
        reply(200, "!RRequest not added, the request is too short.!0");
        return 1;
    }
    acl_entry *e = requests_line();
    if (!e || !e->arg[1]) {
        stringreply(200, str::requests_disabled, 0);
        return 1;
    }
    std::string failed;
    if (request_add(e->arg[0], atol(e->arg[1]), uf.name, text, &failed) != REQUEST_DONE) {
        stringreply(200, str::request_write_failed, 0, failed.c_str());
        return 1;
    }
    // The records first: a client that has read the reply finds them written.
    if (logging)
        kv_log(1, "korvex.log", "REQUEST: \"%s\" \"%.23s\" \"%s\" \"%s\"", log_field(text).c_str(), uf.name,
               uf.groups[0], log_field(field(uf.tagline)).c_str());
    requestlog("%s requested %s", uf.name, text);
    stringreply(200, str::request_added, 0);
    return 0;
}

void request_filled(char *text) {
    long n = strtol(text, nullptr, 10);
    acl_entry *e = requests_line();
    if (!e) return stringreply(200, str::requests_disabled, 0);
    std::string requester, what, failed;
    switch (request_fill(e->arg[0], n, &requester, &what, &failed)) {
    case REQUEST_DONE: break;
    case REQUEST_CANT_READ: return stringreply(200, str::log_open_failed, 0, failed.c_str());
    case REQUEST_NO_SUCH: return stringreply(200, str::no_such_request, 0);
    case REQUEST_CANT_WRITE: return stringreply(200, str::cannot_create_file, 0, failed.c_str());
    }
    // The records first: a client that has read the reply finds them written.
    if (logging)
        kv_log(1, "korvex.log", "REQFILLED: \"%s\" \"%.23s\" \"%s\" \"%s\" \"%.23s\"", log_field(what).c_str(),
               uf.name, uf.groups[0], log_field(field(uf.tagline)).c_str(), log_field(requester).c_str());
    if (requester != uf.name) {
        std::string m1 = strprintf("%.23s Your request was filled by %.23s: ", requester.c_str(), uf.name);
        std::string m2 = strprintf("%.23s %s", requester.c_str(), what.c_str());
        std::string m3 = strprintf("%s Please download it asap.", requester.c_str());
        // The three lines are one notice: when one cannot be stored the
        // rest is not sent, and the filler is told.
        for (const std::string *m : {&m1, &m2, &m3})
            if (send_notice(200, *m)) break;
    }
    requestlog("%s filled: %s, requested by %s", uf.name, what.c_str(), requester.c_str());
    stringreply(200, str::request_filled, 1, requester.c_str());
    stringreply(200, str::request_fill_thanks, 0);
}
