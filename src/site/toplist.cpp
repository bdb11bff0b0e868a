// Top lists: users and groups ranked by what they moved in one stat section
// and period, and the users nuked most often. Every list is built on demand
// from all user account files and rendered row by row from a body template
// between a head and a foot text.
#include "site/toplist.h"

#include "accounts/grp.h"
#include "accounts/membership.h"
#include "accounts/rights.h"
#include "accounts/userrec.h"
#include "accounts/userscan.h"
#include "accounts/usertext.h"
#include "db/online_shm.h"
#include "process/config.h"
#include "process/globals.h"
#include "process/util.h"
#include "session/access.h"
#include "session/online.h"
#include "texts/cookie.h"
#include "texts/cookie_store.h"
#include "texts/message.h"
#include "wire/reply.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

// Chooses the builder and the row filler site_stats uses for a kind.
enum class list_of { users, groups, nukes };

// One entry of kinds, found by site_stats from its 1-based kind number.
struct top_kind {
    const char *base; // template base: "<prefix><base>.head", "<base>.body", "<prefix><base>.foot"
    list_of list;
    int counter;      // the up counter of the period; the down counter follows it
    bool down;        // ranked by (and showing) downloads
};

// Indexed by kind - 1; the numbers are shared with the grammar and the
// renderer's directives.
constexpr top_kind kinds[] = {
    {"wkup", list_of::users, WKUP, false},         {"wkdn", list_of::users, WKUP, true},
    {"alup", list_of::users, ALLUP, false},        {"aldn", list_of::users, ALLUP, true},
    {"dayup", list_of::users, DAYUP, false},       {"daydn", list_of::users, DAYUP, true},
    {"monthup", list_of::users, MONTHUP, false},   {"monthdn", list_of::users, MONTHUP, true},
    {"gpal", list_of::groups, ALLUP, false},       {"gpwk", list_of::groups, WKUP, false},
    {"nuketop", list_of::nukes, ALLUP, false},     {"gpwd", list_of::groups, WKUP, true},
    {"gpad", list_of::groups, ALLUP, true},        {"gpmu", list_of::groups, MONTHUP, false},
    {"gpmd", list_of::groups, MONTHUP, true},
};

// commafmt writes into a 32-byte buffer, which is returned as a string.
std::string commas(uint64_t v) {
    char buf[32];
    commafmt(buf, sizeof buf, v);
    return buf;
}

// The rows wanted after the site's cap: the first max_ustats / max_gstats
// line whose rights admit the session user lowers it to its number.
int capped_rows(int wanted, const char *key) {
    // Lines are tried in order; a line missing either argument ends the search, and a negative cap
    // is ignored, so wanted 50 under an admitted "20" line gives 20 while wanted 10 stays 10.
    acl_entry *cursor = nullptr;
    while (acl_entry *e = getaclentry(key, &cursor)) {
        if (!e->arg[0] || !e->arg[1]) break;
        if (!has_access(key, 1, 1, e)) continue;
        long cap = strtol(e->arg[0], nullptr, 10);
        if (cap >= 0 && cap < wanted) wanted = static_cast<int>(cap);
        break;
    }
    return wanted;
}

// Renders the row template with the slots filled for this row.
void send_row(int code, const char *statsline) {
    // Rows are queued without flushing; print_rows flushes once after the last row.
    char out[COOKIE_LINE_MAX];
    cookiefmt(code, statsline, out, nullptr);
    lreply_noflush(code, "%s", out);
}

// Empties each slot so a row never shows the previous row's values in fields it leaves unset, such
// as slots 0 and 7 of nuke rows.
void clear_slots() {
    for (auto &s : cc.s) s[0] = 0;
}

// Rows of a ranked list: stops at the first node with nothing to show or
// when enough rows went out.
template <class Node, class Fill>
void print_rows(int code, const std::vector<Node> &nodes, uint64_t Node::*key, int rows, const char *statsline,
                Fill fill) {
    // cc.count numbers rows from 1 for the template; the lists come sorted largest first, so a
    // zero key at the front means every key is zero, and a zero later ends the rows that follow.
    cc.count = 0;
    if (nodes.empty() || nodes.front().*key == 0 || rows < 1) return;
    for (const Node &n : nodes) {
        // rows-- < 1 sends exactly rows rows: with 3 it breaks on the fourth node.
        if (n.*key == 0 || rows-- < 1) break;
        ++cc.count;
        clear_slots();
        fill(n);
        send_row(code, statsline);
    }
    reply_flush();
}

// One decimal place, 0 when the total is 0: 250 of 1000 kB gives "25.0%".
std::string share(uint64_t kb, double total) {
    return strprintf("%2.1f%%", total > 0 ? static_cast<double>(kb) * 100.0 / total : 0.0);
}

// Section and head/foot prefix from the section word (see parse_top_args).
void pick_section(const std::string &word, top_request &r) {
    // A word longer than one character is looked up case-insensitively among the stat_section
    // lines (no match leaves section 0 and no prefix), a single digit picks that line by index,
    // and no word at all takes the section of the session's current directory.
    r.prefix.clear();
    r.section = 0;
    if (word.size() > 1) {
        acl_entry *cursor = nullptr;
        for (int i = 0; acl_entry *e = getaclentry("stat_section", &cursor); ++i) {
            if (e->arg[0] && strcasecmp(e->arg[0], word.c_str()) == 0) {
                r.section = i;
                r.prefix = e->arg[0];
                break;
            }
        }
    } else if (word.size() == 1) {
        r.section = isdigit(static_cast<unsigned char>(word[0])) ? word[0] - '0' : 0;
        acl_entry *cursor = nullptr;
        for (int i = 0; acl_entry *e = getaclentry("stat_section", &cursor); ++i) {
            if (i == r.section) {
                if (e->arg[0]) r.prefix = e->arg[0];
                break;
            }
        }
    } else {
        const online_rec *me = my_slot();
        // The online slot's current directory when there is a slot, otherwise the process's own.
        std::string dir = me ? std::string(field(me->currentdir)) : std::string(currentdir);
        char name[256] = "";
        r.section = get_sect_name(dir.c_str(), name, sizeof name);
        r.prefix = name;
    }
    // The DEFAULT section uses plain "<base>.head" and "<base>.foot"; numbers outside 0 to 9, from
    // a lookup or a digit, fall back to 0.
    if (r.prefix == "DEFAULT") r.prefix.clear();
    if (r.section < 0 || r.section > 9) r.section = 0;
}

// Loads the body template when the store has none of it; its first line.
std::string first_body_line(const char *base) {
    // The store is asked first and the template loaded only on a miss; the copy into 255 bytes
    // cuts the line to 254 characters, and a missing template gives "".
    std::string name = std::string(base) + ".body";
    template_line *cursor = nullptr;
    const char *line = getacookie(name.c_str(), &cursor);
    if (!line && readcookies(name.c_str())) {
        cursor = nullptr;
        line = getacookie(name.c_str(), &cursor);
    }
    char statsline[255];
    kv_strncpy(statsline, line ? line : "", sizeof statsline);
    return statsline;
}

} // namespace

// "=name" sets the group (a later one wins), the first numeric word the count and the first other
// word the section; "5 =staff mp3" gives 5, staff and mp3.
top_request parse_top_args(const char *args) {
    top_request r;
    std::string text = args ? args : "";
    // next_word splits a private copy, so args stays as it was.
    char *p = text.data();
    bool have_count = false, have_section = false;
    std::string section_word;
    while (char *w = next_word(&p)) {
        if (w[0] == '=') {
            r.group = w + 1;
        } else if (!have_count && is_numeric(w)) {
            errno = 0;
            long n = strtol(w, nullptr, 10);
            // An out-of-range count becomes INT_MAX; a count below 1, such as "0", becomes 10
            // below.
            r.count = errno == ERANGE || n > INT_MAX ? INT_MAX : static_cast<int>(n);
            have_count = true;
        } else if (!have_section) {
            section_word = w;
            have_section = true;
        }
    }
    if (r.count < 1) r.count = 10;
    pick_section(section_word, r);
    return r;
}

// One node per account in scan order; with a group given, users outside it are skipped.
std::vector<topuser> build_info(int counter, bool nukes, const std::string &group, int section, double *total_up,
                                double *total_down) {
    std::vector<topuser> list;
    *total_up = *total_down = 0;
    for_each_user(owner_neither_99, [&] {
        if (!group.empty() && !isingroup(group.c_str())) return true;
        const section_block &s = ug.sections[section];
        topuser u;
        u.name = field(ug.name);
        u.tagline = field(ug.tagline);
        u.group = field(ug.groups[0]);
        if (nukes) {
            // For the nuke list up_kb holds the times nuked, so the ranking key up_kb ranks by
            // that count.
            u.up_kb = s.times_nuked;
            u.nuked_mb = s.amount_nuked;
        } else {
            // The down counter sits right after the period's up counter.
            const transfer_counter &up = s.xfer[counter], &down = s.xfer[counter + 1];
            u.up_kb = up.kbytes;
            u.down_kb = down.kbytes;
            u.up_files = up.files;
            u.down_files = down.files;
            u.files = up.files + down.files;
            u.up_seconds = up.seconds;
            u.down_seconds = down.seconds;
            u.seconds = up.seconds + down.seconds;
            // kB per second, 0 with no time: 2048 kB over 4 s gives 512.
            u.up_speed = up.seconds ? static_cast<float>(static_cast<double>(up.kbytes) / up.seconds) : 0;
            u.down_speed = down.seconds ? static_cast<float>(static_cast<double>(down.kbytes) / down.seconds) : 0;
            *total_up += static_cast<double>(up.kbytes);
            *total_down += static_cast<double>(down.kbytes);
        }
        list.push_back(std::move(u));
        return true;
    });
    return list;
}

// Nodes come from the group file in its order, descriptions cut to 30 characters; users count
// under their first group, "NoGroup" when it is empty, and are dropped when that name has no node.
std::vector<topgroup> accum_stats(int counter, const std::string &group, int section) {
    std::vector<topgroup> list;
    if (!gr_is_open()) gr_open(0);
    for (const gr_entry *e : gr_entries()) {
        topgroup g;
        g.name = e->gr_name;
        g.description = e->gr_passwd.substr(0, 30);
        list.push_back(std::move(g));
    }
    for_each_user(owner_neither_99, [&] {
        if (!group.empty() && !isingroup(group.c_str())) return true;
        std::string_view first = ug.groups[0][0] ? field(ug.groups[0]) : std::string_view("NoGroup");
        auto node = std::find_if(list.begin(), list.end(), [&](const topgroup &g) { return g.name == first; });
        if (node == list.end()) return true;
        const section_block &s = ug.sections[section];
        node->members++;
        node->up_files += s.xfer[counter].files;
        node->up_kb += s.xfer[counter].kbytes;
        node->down_files += s.xfer[counter + 1].files;
        node->down_kb += s.xfer[counter + 1].kbytes;
        return true;
    });
    return list;
}

int site_stats(int code, int kind, const char *args) {
    // Kinds outside 1 to the table's size give 1; every listed kind returns 0.
    if (kind < 1 || kind > static_cast<int>(std::size(kinds))) return 1;
    const top_kind &k = kinds[kind - 1];
    top_request r = parse_top_args(args);
    // Another group's figures are for those who may see them.
    if (!r.group.empty() && !has_access("-grpstats", 1, 0, nullptr) &&
        !(has_type(uf.flags, FLAG_GADMIN) && isgadmin(&uf, r.group.c_str())))
        r.group.clear();

    std::string statsline = first_body_line(k.base);
    const char *prefix = r.prefix.c_str();
    if (k.list == list_of::groups) {
        std::vector<topgroup> groups = accum_stats(k.counter, r.group, r.section);
        // The member pointer picks the ranking field; stable_sort keeps group-file or account
        // order among equal figures.
        uint64_t topgroup::*key = k.down ? &topgroup::down_kb : &topgroup::up_kb;
        std::stable_sort(groups.begin(), groups.end(),
                         [&](const topgroup &a, const topgroup &b) { return a.*key > b.*key; });
        // Group lists are capped by max_gstats, user lists by max_ustats, and the nuke list not at
        // all.
        int rows = capped_rows(r.count, "max_gstats");
        show_text(code, "%s%s.head", prefix, k.base);
        print_rows(code, groups, key, rows, statsline.c_str(), [&](const topgroup &g) {
            set_field(cc.s[0], commas(k.down ? g.down_files : g.up_files));
            set_field(cc.s[2], g.description);
            set_field(cc.s[3], strprintf("%d", g.members));
            set_field(cc.s[4], g.name);
            // kB divided by 1024 shows MB: 5,242,880 kB gives "5,120".
            set_field(cc.s[5], commas((k.down ? g.down_kb : g.up_kb) / 1024));
        });
        show_text(code, "%s%s.foot", prefix, k.base);
        return 0;
    }

    bool nukes = k.list == list_of::nukes;
    double total_up, total_down;
    std::vector<topuser> users = build_info(k.counter, nukes, r.group, r.section, &total_up, &total_down);
    // Nuke kinds have down false, so they rank by up_kb, the times nuked.
    uint64_t topuser::*key = k.down ? &topuser::down_kb : &topuser::up_kb;
    std::stable_sort(users.begin(), users.end(), [&](const topuser &a, const topuser &b) { return a.*key > b.*key; });
    int rows = nukes ? r.count : capped_rows(r.count, "max_ustats");
    show_text(code, "%s%s.head", prefix, k.base);
    print_rows(code, users, key, rows, statsline.c_str(), [&](const topuser &u) {
        set_field(cc.s[2], u.tagline);
        set_field(cc.s[3], u.name);
        set_field(cc.s[4], u.group);
        if (nukes) {
            set_field(cc.s[5], commas(u.up_kb));
            set_field(cc.s[6], commas(u.nuked_mb));
            return;
        }
        set_field(cc.s[0], commas(k.down ? u.down_files : u.up_files));
        set_field(cc.s[5], commas((k.down ? u.down_kb : u.up_kb) / 1024));
        set_field(cc.s[6], strprintf("%.0f", static_cast<double>(k.down ? u.down_speed : u.up_speed)));
        // The share is of the totals over every user that passed the group filter, not only of the
        // rows shown.
        set_field(cc.s[7], k.down ? share(u.down_kb, total_down) : share(u.up_kb, total_up));
    });
    show_text(code, "%s%s.foot", prefix, k.base);
    return 0;
}
