// Reading, keeping and purging one's own messages, and the test whether any
// wait. Renames and removals run as root: the files belong to whoever sent
// the first message.
#include "site/msgread.h"

#include "accounts/userlock.h"
#include "accounts/userrec.h"
#include "db/msgbox.h"
#include "process/globals.h"
#include "process/signals.h"
#include "process/strnames.h"
#include "process/util.h"
#include "wire/reply.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t kMsgPieceMax = 254; // bytes of a stored line on one reply line

bool moved(const std::string &from, const std::string &to) {
    root_section root;
    return rename(from.c_str(), to.c_str()) == 0;
}

} // namespace

void read_msgs(int code, int unread) {
    if (!msg_waiting(unread)) return stringreply(code, str::msg_none, 0);
    std::string path = unread ? msg_path(uf.name) : msg_read_path(uf.name);
    std::unique_ptr<FILE, int (*)(FILE *)> f(nullptr, fclose);
    {
        // Message files are private: root's own, mode 0600.
        root_section root;
        f.reset(fopen(path.c_str(), "re"));
    }
    // Gone between the test and the open (read elsewhere): nothing to show.
    if (!f) return stringreply(code, str::msg_none, 0);
    lreply(code, "%s", "");
    char *raw = nullptr;
    size_t room = 0;
    ssize_t got;
    while ((got = getline(&raw, &room, f.get())) > 0) {
        std::string_view line(raw, static_cast<size_t>(got));
        line = line.substr(0, line.find('\n'));
        // Pieces of at most 254 bytes, cut between two characters; the
        // senders' texts are shown, never obeyed as terminal sequences.
        do {
            size_t n = utf8_cut(line, kMsgPieceMax);
            lreply(code, "%s", printable(line.substr(0, n)).c_str());
            line.remove_prefix(n);
        } while (!line.empty());
    }
    free(raw);
    f.reset();
    if (!unread) return stringreply(code, str::msg_read_end, 0);
    if (msg_exists(msg_read_path(uf.name))) return stringreply(code, str::msg_list_end_unread, 0);
    (void)moved(path, msg_read_path(uf.name));
    stringreply(code, str::msg_list_end_read, 0);
}

void save_msgs(int code) {
    if (msg_exists(msg_path(uf.name))) return stringreply(code, str::msg_unread_before_save, 0);
    if (!msg_exists(msg_read_path(uf.name))) return stringreply(code, str::msg_no_read_to_save, 0);
    (void)moved(msg_read_path(uf.name), msg_path(uf.name));
    stringreply(code, str::msg_saved_unread, 0);
}

void del_msgs() {
    if (!uf.name[0]) return;
    root_section root;
    unlink(msg_read_path(uf.name).c_str());
}
