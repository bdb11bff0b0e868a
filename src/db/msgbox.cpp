// The message boxes: <datapath>/msgs/<user> holds the unread messages,
// msgs/<user>.purge the ones already read.
#include "db/msgbox.h"

#include "accounts/userlock.h"
#include "accounts/userrec.h"
#include "process/globals.h"
#include "process/util.h"

#include <sys/stat.h>

std::string msg_path(const char *user) { return std::string(datapath) + "/msgs/" + user; }

std::string msg_read_path(const char *user) { return msg_path(user) + ".purge"; }

// Before login the session has no name, and "msgs/" itself must not count.
bool msg_exists(const std::string &path) {
    struct stat st;
    return uf.name[0] && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int msg_waiting(int unread) {
    std::string path = unread ? msg_path(uf.name) : msg_read_path(uf.name);
    if (!msg_exists(path)) return 0;
    // A message may come with changed credits (GIVE, TAKE): show fresh ones.
    std::string name(field(uf.name));
    (void)load_userfile(name.c_str());
    return 1;
}

int msg_waiting() { return msg_waiting(1); }
