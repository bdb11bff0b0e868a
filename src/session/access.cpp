// The rights check of a command: a rights line tested for the session user
// and, when it refuses and the caller is not quiet, the site's refusal text.
#include "session/access.h"

#include "accounts/rights.h"
#include "process/globals.h"
#include "process/strnames.h"
#include "texts/message.h"
#include "wire/reply.h"

#include <string>

int has_access(const char *key, int quiet, int first, acl_entry *entry) {
    int verdict = access_allowed(key, first, entry);
    if (!verdict && !quiet) nareply(key);
    return verdict;
}

void nareply(const char *key) {
    if (*key == '-') ++key;
    std::string path = std::string(datapath) + "/misc/ad/" + key;
    if (show_message(200, path.c_str()) != 0)
        reply(200, " ");
    else
        stringreply(200, str::not_allowed, 0);
}
