// Sending messages: to one user, to a list, to every user, to a group, and
// the system's own notices. One exclusive flock around the lines of one
// message keeps concurrent senders from interleaving.
#include "site/msgsend.h"

#include "accounts/rights.h"
#include "accounts/userlock.h"
#include "accounts/userrec.h"
#include "accounts/userscan.h"
#include "db/msgbox.h"
#include "process/append.h"
#include "process/globals.h"
#include "process/hooks.h"
#include "process/log.h"
#include "process/signals.h"
#include "process/strnames.h"
#include "process/sys/unique_fd.h"
#include "process/timedlock.h"
#include "process/util.h"
#include "session/access.h"
#include "wire/reply.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t kMsgInputMax = 1023; // recipient word and text each
constexpr size_t kMaxListRecipients = 30;
// How long a sender waits for another sender to finish with a message file.
constexpr long kMsgLockMs = 10000;

std::string remembered_recipient; // the last recipient a header was written for

// The file this process appended to last, as it stood right after, and who
// wrote the block its last lines belong to. Another sender's message, or a
// file read and begun anew, changes what the file looks like; a system
// notice is never the block of a user's own message, nor the reverse.
struct written_tail {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    timespec mtime{};
    std::string sender;
    bool notice = false;

    bool ends(const struct stat &st, const std::string &who, bool system) const {
        return size == st.st_size && dev == st.st_dev && ino == st.st_ino && mtime.tv_sec == st.st_mtim.tv_sec &&
               mtime.tv_nsec == st.st_mtim.tv_nsec && sender == who && notice == system;
    }
};
written_tail last_tail;

std::string trimmed(std::string s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// "name text", cut to what one delivery takes.
std::string addressed(const std::string &name, const std::string &text) {
    std::string s = name + " " + text;
    s.resize(utf8_cut(s, kMsgInputMax)); // between two characters
    return s;
}

int deliver(const std::string &name, const std::string &text) {
    std::string s = addressed(name, text);
    return send_msg(200, s.data(), 0);
}

bool in_slots(const user_rec &u, const char *group, bool nocase) {
    for (int i = 0; i < MAX_GROUPS; ++i) {
        for (const auto *slot : {&u.groups[i], &u.private_groups[i]}) {
            std::string s(field(*slot));
            if (!s.empty() && (nocase ? strcasecmp(s.c_str(), group) == 0 : s == group)) return true;
        }
    }
    return false;
}

bool any_file(const struct stat &) { return true; }

} // namespace

std::string msg_block(std::string &remembered, const std::string &recipient, bool existed, bool own_tail,
                      const char *sender, time_t when, const std::string &text, bool *continuation) {
    std::string out;
    *continuation = false;
    bool header;
    if (remembered.empty() || existed) out += "\n";
    if (!existed || remembered.empty()) {
        remembered = recipient;
        header = true;
    } else if (recipient == remembered) {
        // Under a header only while that header's block is still this
        // sender's and still the last of the file.
        *continuation = own_tail;
        header = !own_tail;
    } else {
        remembered.clear();
        out += "\n";
        header = true;
    }
    if (header) {
        char stamp[32];
        ctime_r(&when, stamp);
        out += strprintf("!HFrom: !C%.23s !H(!C%.24s!H)!0\n", sender, stamp);
        out += std::string(74, '-') + "\n";
    }
    out += "!H" + text + "!0\n";
    return out;
}

int send_msg(int code, char *text, int mode) {
    std::string all(text, strnlen(text, 2 * kMsgInputMax + 1));
    size_t blank = all.find(' ');
    if (blank == std::string::npos) {
        stringreply(200, str::msg_no_text, 0);
        return 1;
    }
    std::string recipient = trimmed(all.substr(0, std::min(blank, kMsgInputMax)));
    std::string message = all.substr(blank + 1);
    message.resize(utf8_cut(message, kMsgInputMax));
    message = message.substr(0, message.find('\n'));
    if (recipient.find_first_of("/:") != std::string::npos) {
        stringreply(code, str::invalid_user_name, 0);
        return 1;
    }
    // isuser also refuses "..", empty names and names with path characters.
    if (!isuser(recipient.c_str())) {
        if (mode == 1) stringreply(code, str::text_user_missing, 0, recipient.c_str());
        errno = ENOENT;
        return 1;
    }
    std::string path = msg_path(recipient.c_str());
    bool continuation = false;
    int failure = 0; // why the message could not be stored
    bool full = false; // the box holds as much as it may
    {
        root_section root;
        struct stat st;
        bool existed = stat(path.c_str(), &st) == 0;
        // Private to the site: nobody but root reads or forges a message.
        kv::unique_fd fd = open_for_append(path, 0600, "message file");
        if (!fd.ok()) {
            failure = errno;
        } else if (!flock_within(fd.get(), wait_within_alarm(kMsgLockMs))) {
            // Busy past the bound, or the session is to end: nothing is
            // written.
            failure = EBUSY;
        } else {
            lock_hold held; // no reply goes out while the file is locked
            bool notice = mode == 2;
            std::string sender = notice ? "koRveX" : std::string(field(uf.name));
            bool sized = fstat(fd.get(), &st) == 0;
            off_t before = st.st_size;
            bool own_tail = existed && sized && last_tail.ends(st, sender, notice);
            std::string remembered_before = remembered_recipient;
            std::string block = msg_block(remembered_recipient, recipient, existed, own_tail, sender.c_str(),
                                          time(nullptr), message, &continuation);
            full = sized && before + static_cast<off_t>(block.size()) > kMsgBoxMax;
            if (!full) last_tail = {};
            if (full) {
                // Refused whole: nothing written, the file stays as it was.
                failure = EFBIG;
                remembered_recipient = remembered_before;
            } else if (!sized || append_whole(fd.get(), block, 0, nullptr) < 0) {
                // A message that is not all there is not there: the appender
                // cuts a short write back off (under the lock, so no other
                // sender's lines go with it), and the header rule forgets it.
                // The text is private: the error line below names the file
                // only.
                failure = errno;
                remembered_recipient = remembered_before;
            } else if (fstat(fd.get(), &st) == 0) {
                last_tail = {st.st_dev, st.st_ino, st.st_size, st.st_mtim, sender, notice};
            }
            flock(fd.get(), LOCK_UN);
        }
    }
    if (full) {
        if (mode == 1) stringreply(code, str::msg_box_full, 0, recipient.c_str());
        errno = failure;
        return 1;
    }
    if (failure) {
        error_log("Cannot write the message file %s: %s", path.c_str(), strerror(failure));
        if (mode == 1) stringreply(code, str::msg_deliver_failed, 0, strerror(failure));
        errno = failure;
        return 1;
    }
    if (mode == 1) stringreply(code, continuation ? str::msg_appended : str::msg_sent_to_user, 0, recipient.c_str());
    return 0;
}

int send_notice(int code, std::string text) {
    if (send_msg(code, text.data(), 2) == 0) return 0;
    if (errno == EFBIG) stringreply(code, str::msg_box_full, 1, text.substr(0, text.find(' ')).c_str());
    else stringreply(code, str::msg_deliver_failed, 1, strerror(errno));
    return 1;
}

void send_mult_msg(char *text) {
    if (!has_access("-msg{", 0, 0, nullptr)) return;
    std::string s(text, strnlen(text, 8191));
    size_t pos = 2; // past "{ "
    std::vector<std::string> names;
    size_t close_at = std::string::npos;
    while (true) {
        pos = s.find_first_not_of(' ', pos);
        if (pos == std::string::npos) break;
        if (s[pos] == '}') {
            close_at = pos;
            break;
        }
        if (names.size() == kMaxListRecipients) break;
        size_t end = s.find(' ', pos);
        names.push_back(s.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
        pos = end;
    }
    if (names.empty() || close_at == std::string::npos) return stringreply(530, str::change_names_braces, 0);
    size_t after = s.find(' ', close_at);
    std::string message = after == std::string::npos ? "" : s.substr(after + 1);
    if (message.empty()) return stringreply(530, str::msg_no_text, 0);
    for (size_t i = names.size(); i-- > 0;)
        stringreply(200, deliver(names[i], message) == 0 ? str::msg_sent_to : str::msg_undelivered, 1, names[i].c_str());
    stringreply(200, str::done, 0);
}

void send_glob_msg(char *text) {
    if (!has_access("-msg*", 0, 0, nullptr)) return;
    std::string message = text;
    int count = 0;
    std::vector<std::string> names;
    if (!for_each_user(any_file, [&] {
            names.emplace_back(field(ug.name));
            return true;
        }))
        return stringreply(200, str::dir_open_failed, 0, users_dir().c_str());
    for (const std::string &n : names) {
        deliver(n, message);
        ++count;
    }
    stringreply(200, str::msg_sent_count, 0, count);
}

void send_grp_msg(char *text) {
    std::string s = text;
    size_t end = s.find(' ');
    std::string group = s.substr(0, end);
    if (group.empty()) return stringreply(200, str::msg_no_group, 0);
    std::string message = end == std::string::npos ? "" : s.substr(end + 1);
    if (message.empty()) return stringreply(200, str::msg_no_text, 0);
    if (!has_access("-msg=", 1, 0, nullptr)) {
        if (!has_access("-msg", 0, 0, nullptr)) return;
        if (!in_slots(uf, group.c_str(), false)) return stringreply(200, str::msg_own_groups_only, 0);
    }
    std::vector<std::string> names;
    if (!for_each_user(any_file, [&] {
            if (in_slots(ug, group.c_str(), true)) names.emplace_back(field(ug.name));
            return true;
        }))
        return stringreply(200, str::dir_open_failed, 0, users_dir().c_str());
    int count = 0;
    for (const std::string &n : names) {
        deliver(n, message);
        ++count;
    }
    stringreply(200, str::msg_sent_count, 0, count);
}
