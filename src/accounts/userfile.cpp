// Text form of a user account file: the reader applies one keyword line to
// ug, the writer composes the whole file in a fixed order.
#include "accounts/userfile.h"

#include "accounts/userrec.h"
#include "accounts/usertext.h"
#include "process/config.h"
#include "process/globals.h"
#include "process/util.h"

#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace {

struct counter_key {
    const char *word;
    int index;
};
constexpr counter_key counter_keys[NUM_COUNTERS] = {
    {"ALLUP", ALLUP}, {"ALLDN", ALLDN}, {"WKUP", WKUP},       {"WKDN", WKDN},
    {"DAYUP", DAYUP}, {"DAYDN", DAYDN}, {"MONTHUP", MONTHUP}, {"MONTHDN", MONTHDN},
};

template <typename T> void set_num(T &dst, const char *v, int base) {
    if (!v) return;
    if constexpr (std::is_signed_v<T>)
        dst = static_cast<T>(strtoll(v, nullptr, base));
    else
        dst = static_cast<T>(strtoull(v, nullptr, base));
}

// One word of a line, cut to `max` characters and trimmed, in `out`; false
// when it holds nothing but white space. Lines are split at blanks and tabs
// only, so a word may still hold a form feed or the like, which trimming
// turns into a blank: only the text before it is the value, as it is what
// the word would read back as once written. A word of white space alone is
// no value at all, as it would be once written.
template <size_t N> bool one_word(char (&out)[N], const char *v, size_t max) {
    if (!v) return false;
    kv_strncpy(out, v, max + 1 < N ? max + 1 : N);
    trim(out);
    out[strcspn(out, " ")] = 0;
    return out[0] != 0;
}

// A one-word value into a record field.
template <size_t N> void set_text(char (&dst)[N], const char *v, size_t max) {
    char tmp[N];
    if (one_word(tmp, v, max)) set_field(dst, tmp);
}

void read_homedir(const char *v) {
    if (!v) return;
    std::string value(v);
    std::string out;
    size_t at = value.find("$kvuser");
    if (at == std::string::npos) {
        out = value;
    } else {
        out = value.substr(0, at);
        out += field(newusername);
        size_t slash = value.find('/', at);
        if (slash != std::string::npos) out += value.substr(slash);
    }
    kv_strncpy(defhomedir, out.c_str(), sizeof defhomedir);
    trim(defhomedir);
}

// The daily online time counts only while the last login is on the current day.
bool is_today(time_t last) {
    time_t now = time(nullptr) + zonecorr;
    char a[32], b[32];
    ctime_r(&last, a);
    ctime_r(&now, b);
    return strncmp(a, b, 10) == 0;
}

void read_sections(const char *kw, char **v, int nv, int sections) {
    if (!strcmp(kw, "CREDITS") || !strcmp(kw, "RATIO")) {
        bool credits = kw[0] == 'C';
        for (int s = 0; s < sections && s < nv; ++s) {
            if (credits) set_num(ug.sections[s].credits, v[s], 0);
            else set_num(ug.sections[s].ratio, v[s], 10);
        }
        return;
    }
    if (!strcmp(kw, "NUKE")) {
        for (int s = 0; s < sections; ++s) {
            section_block &b = ug.sections[s];
            int i = s * 3;
            set_num(b.last_nuke, i < nv ? v[i] : nullptr, 10);
            set_num(b.times_nuked, i + 1 < nv ? v[i + 1] : nullptr, 10);
            set_num(b.amount_nuked, i + 2 < nv ? v[i + 2] : nullptr, 0);
        }
        return;
    }
    for (const counter_key &k : counter_keys) {
        if (strcmp(kw, k.word)) continue;
        for (int s = 0; s < sections; ++s) {
            transfer_counter &c = ug.sections[s].xfer[k.index];
            int i = s * 3;
            set_num(c.files, i < nv ? v[i] : nullptr, 10);
            set_num(c.kbytes, i + 1 < nv ? v[i + 1] : nullptr, 0);
            set_num(c.seconds, i + 2 < nv ? v[i + 2] : nullptr, 0);
        }
        return;
    }
}

} // namespace

// Text fields must not break the line structure of the file.
std::string line_safe(std::string_view s) {
    std::string out(s);
    for (char &c : out)
        if (c == '\n' || c == '\r') c = ' ';
    return out;
}

int userfile_sections() {
    int n = count_stat_sections();
    if (n > MAX_SECTIONS) n = MAX_SECTIONS;
    // Section 0 exists on every site, configured or not; without it a site
    // with no stat_section lines would drop every user's credits on write.
    return n < 1 ? 1 : n;
}

void userfile_parseval(char **w, int n, int sections) {
    if (n < 1) return;
    const char *kw = w[0];
    char **v = w + 1;
    int nv = n - 1;
    auto at = [&](int i) -> const char * { return i < nv ? v[i] : nullptr; };

    if (!strcmp(kw, "GENERAL")) {
        if (const char *a = at(0)) {
            if (a[0] && a[1] == ',') {
                if (a[0] >= '0' && a[0] <= '9') ug.allotment_section = static_cast<int16_t>(a[0] - '0');
                a += 2;
            }
            set_num(ug.weekly_allotment, a, 0);
        }
        set_num(ug.idle_time, at(1), 10);
        set_num(ug.max_dlspeed, at(2), 0);
        set_num(ug.max_ulspeed, at(3), 0);
    } else if (!strcmp(kw, "LOGINS")) {
        set_num(ug.max_logins, at(0), 10);
        set_num(ug.max_logins_per_host, at(1), 10);
        set_num(ug.max_sim_downloads, at(2), 10);
        set_num(ug.max_sim_uploads, at(3), 10);
    } else if (!strcmp(kw, "TIMEFRAME")) {
        set_num(ug.timeframe_start, at(0), 10);
        set_num(ug.timeframe_end, at(1), 10);
    } else if (!strcmp(kw, "FLAGS")) {
        set_text(ug.flags, at(0), 50);
    } else if (!strcmp(kw, "DIR")) {
        set_text(ug.startup_dir, at(0), 64);
    } else if (!strcmp(kw, "ADDED")) {
        set_num(ug.time_added, at(0), 10);
        set_text(ug.added_by, at(1), 24);
    } else if (!strcmp(kw, "EXPIRES")) {
        set_num(ug.expires, at(0), 10);
    } else if (!strcmp(kw, "TIME")) {
        set_num(ug.login_count, at(0), 10);
        set_num(ug.last_login, at(1), 10);
        set_num(ug.time_limit, at(2), 10);
        ug.seconds_online_today = 0;
        if (at(3) && ug.last_login && is_today(static_cast<time_t>(ug.last_login)))
            set_num(ug.seconds_online_today, at(3), 10);
    } else if (!strcmp(kw, "GROUP")) {
        for (int g = 0; g < MAX_GROUPS && at(0); ++g) {
            if (ug.groups[g][0]) continue;
            set_text(ug.groups[g], at(0), 15);
            ug.gadmin[g] = 0;
            set_num(ug.gadmin[g], at(1), 10);
            break;
        }
    } else if (!strcmp(kw, "PRIVATE")) {
        for (int g = 0; g < MAX_GROUPS && at(0); ++g) {
            if (ug.private_groups[g][0]) continue;
            set_text(ug.private_groups[g], at(0), 15);
            break;
        }
    } else if (!strcmp(kw, "IP") || !strcmp(kw, "DNS")) {
        char mask[100];
        if (one_word(mask, at(0), sizeof mask - 1)) add_mask(&ug, mask, kw[0] == 'D');
    } else if (!strcmp(kw, "HOMEDIR")) {
        read_homedir(at(0));
    } else {
        read_sections(kw, v, nv, sections);
    }
}

std::string format_userfile(const user_rec *u) {
    int sections = userfile_sections();
    std::string t;
    std::string_view comment = field(u->comment);
    t += strprintf("USER %s\n", line_safe(comment.empty() ? field(u->name) : comment).c_str());
    t += strprintf("GENERAL %d,%lu %d %lu %lu\n", u->allotment_section,
                   static_cast<unsigned long>(u->weekly_allotment), u->idle_time,
                   static_cast<unsigned long>(u->max_dlspeed),
                   static_cast<unsigned long>(u->max_ulspeed));
    t += strprintf("LOGINS %d %d %d %d\n", u->max_logins, u->max_logins_per_host,
                   u->max_sim_downloads, u->max_sim_uploads);
    t += strprintf("TIMEFRAME %d %d\n", u->timeframe_start, u->timeframe_end);
    t += strprintf("FLAGS %.100s\n", line_safe(field(u->flags)).c_str());
    t += strprintf("TAGLINE %.64s\n", line_safe(field(u->tagline)).c_str());
    t += strprintf("DIR %.64s\n", line_safe(field(u->startup_dir)).c_str());
    t += strprintf("ADDED %ld %s\n", static_cast<long>(u->time_added),
                   line_safe(field(u->added_by)).c_str());
    t += strprintf("EXPIRES %ld\n", static_cast<long>(u->expires));
    t += "CREDITS ";
    for (int s = 0; s < sections; ++s)
        t += strprintf("%ld ", static_cast<long>(u->sections[s].credits));
    t += "\nRATIO ";
    for (int s = 0; s < sections; ++s) t += strprintf("%d ", u->sections[s].ratio);
    t += '\n';
    for (const counter_key &k : counter_keys) {
        t += k.word;
        t += ' ';
        for (int s = 0; s < sections; ++s) {
            const transfer_counter &c = u->sections[s].xfer[k.index];
            t += strprintf("%u %lu %lu ", c.files, static_cast<unsigned long>(c.kbytes),
                           static_cast<unsigned long>(c.seconds));
        }
        t += '\n';
    }
    t += "NUKE ";
    for (int s = 0; s < sections; ++s) {
        const section_block &b = u->sections[s];
        // Signed: a negative time must read back as itself, not as 2^64 - n.
        t += strprintf("%ld %u %lu ", static_cast<long>(b.last_nuke), b.times_nuked,
                       static_cast<unsigned long>(b.amount_nuked));
    }
    t += '\n';
    t += strprintf("TIME %d %ld %d %ld\n", u->login_count, static_cast<long>(u->last_login),
                   u->time_limit, static_cast<long>(u->seconds_online_today));
    for (int g = 0; g < MAX_GROUPS && u->groups[g][0]; ++g)
        t += strprintf("GROUP %.15s %d\n", line_safe(field(u->groups[g])).c_str(), u->gadmin[g]);
    for (int g = 0; g < MAX_GROUPS && u->private_groups[g][0]; ++g)
        t += strprintf("PRIVATE %.100s\n", line_safe(field(u->private_groups[g])).c_str());
    for (const mask_node *m = u->masks; m; m = m->next) {
        if (!m->mask[0]) continue;
        t += strprintf("%s %.100s\n", m->is_hostname ? "DNS" : "IP", line_safe(field(m->mask)).c_str());
    }
    return t;
}
