// The single-letter cookies (session, site and configuration values) and the
// group cookies; the letter dispatch for every family.
#include "texts/cookie_values.h"

#include "accounts/grouprec.h"
#include "accounts/userrec.h"
#include "db/online_shm.h"
#include "process/config.h"
#include "process/globals.h"
#include "process/util.h"
#include "texts/cookie_slots.h"
#include "texts/cookie_user.h"
#include "texts/cookie_value.h"
#include "wire/tls.h"

#include <cstring>
#include <sys/stat.h>

// ctime_r writes a 26-character text ending in a line feed, and the 64-byte buffer holds it. A
// time it cannot convert gives "". Cutting at the line feed leaves the 24 visible characters.
std::string cookie_ctime(time_t t) {
    char b[64];
    if (!ctime_r(&t, b)) return "";
    b[strcspn(b, "\n")] = 0;
    return b;
}

namespace {
// Value-initialised, so all three pointers are null until set_online_figures runs. Each cookie
// checks its pointer and reads 0 without it.
online_figures s_figures{};
} // namespace

void set_online_figures(const online_figures &figures) { s_figures = figures; }
const online_figures &cookie_online_figures() { return s_figures; }

namespace {

// Slot counters of a group: -2 "Disabled" (where allowed), -1 "Unlimited".
std::string slot_text(long v, bool may_be_disabled) {
    // -1 always reads "Unlimited". -2 reads "Disabled" only where allowed, so a plain slot count
    // of -2 prints "-2", while leech_slots -2 prints "Disabled".
    if (v == -1) return "Unlimited";
    if (may_be_disabled && v == -2) return "Disabled";
    return std::to_string(v);
}

cookie_value group_lookup(const group_rec *g, const char *&p) {
    // With no letter after C, or no group, the value stays unknown. At the end of the text p is
    // not advanced.
    if (!*p || !g) return cookie_value{};
    char c = *p++;
    switch (c) {
    case 'S': return cookie_value::of_text(slot_text(g->slots, false));
    case 'a': return cookie_value::of_text(slot_text(g->allotment_slots, true));
    case 'c': return cookie_value::of_text(std::string(field(g->comment)));
    case 'g': return cookie_value::of_text(std::string(field(g->name)));
    case 'i': return cookie_value::of_text(std::string(field(g->description)));
    case 'l': return cookie_value::of_text(slot_text(g->leech_slots, true));
    case 's':
        return cookie_value::of_text(g->max_logins == 0 ? "Unlimited" : std::to_string(g->max_logins));
    case 'w':
        return cookie_value::of_text(g->max_allotment_size == 0
                                         ? "Unlimited"
                                         : strprintf("%lu", static_cast<unsigned long>(g->max_allotment_size)));
    default: return cookie_value{};
    }
}

// "SITE" stands in for an unnamed site.
std::string first_arg(const char *key, const char *def) {
    // A fresh cursor means only the first entry of the key counts. A missing entry, or one without
    // an argument, gives def.
    acl_entry *cursor = nullptr;
    acl_entry *e = getaclentry(key, &cursor);
    return e && e->arg[0] ? e->arg[0] : def;
}

} // namespace

cookie_value cookie_lookup(const cookie_line &line, const char *&p) {
    const cookie_env &env = line.env;
    // The letter is taken unconditionally. Cases that read a second character test *p first, so
    // they stop at the end of the text.
    char c = *p++;
    switch (c) {
    case 'A': return cookie_value::of_number(PID >= 0 && s_figures.slot_speed ? s_figures.slot_speed(PID) : 0);
    case 'B': {
        // Any character after B is consumed. "Bo" asks users_online(1), which filters hidden
        // sessions. "Ba" asks users_online(0), and the 'a' is still eaten.
        int hidden_filter = *p == 'o';
        if (*p) ++p;
        return cookie_value::of_int(s_figures.users_online ? s_figures.users_online(hidden_filter) : 0);
    }
    case 'C': return group_lookup(env.group, p);
    case 'D':
        // The file status comes from the caller. Without one, as in template rows, D shows "n/a".
        return cookie_value::of_text(line.file_status ? cookie_ctime(line.file_status->st_mtime) : "n/a");
    case 'E': {
        std::string email = first_arg("email", "");
        // An unset address gives the nothing kind, not an empty text.
        return email.empty() ? cookie_value::none() : cookie_value::of_text(email);
    }
    case 'F': return cookie_value::of_number(free_space);
    case 'H': return cookie_value::of_text(hostname);
    case 'I': return cookie_user_lookup(line, p);
    case 'M': {
        acl_entry *cursor = nullptr;
        acl_entry *e = getaclentry("max_users", &cursor);
        // A configured max_users wins over the global. A non-numeric argument reads as 0.
        return cookie_value::of_int(e && e->arg[0] ? static_cast<int>(strtol(e->arg[0], nullptr, 10))
                                                   : max_users);
    }
    case 'P':
        return cookie_value::of_text(tls_on_data ? "ctrl&data" : tls_on_ctrl ? "ctrl" : "none");
    case 'R': return cookie_value::of_text(remotehost);
    case 'S': return cookie_value::of_text(first_arg("sitename_long", "SITE"));
    // The same zone correction that hms_format adds to the clock.
    case 'T': return cookie_value::of_text(cookie_ctime(line.now + zonecorr));
    case 'b': {
        char name[256];
        get_sect_name(currentdir, name, sizeof name);
        return cookie_value::of_text(name);
    }
    case 'c': return cookie_value::of_int(env.slots ? env.slots->count : 0);
    case 'd': {
        const char *slash = strrchr(currentdir, '/');
        // For "/site/a" this shows "a". A trailing slash gives an empty text, and a path without a
        // slash is shown whole.
        return cookie_value::of_text(slash ? slash + 1 : currentdir);
    }
    case 'f': {
        if (!*p) return cookie_value{};
        char letter = *p++;
        // "*" when the user's flags hold the letter. A space when they do not, or when there is no
        // user.
        bool has = env.user && letter && strchr(env.user->flags, letter);
        return cookie_value::of_text(has ? "*" : " ");
    }
    case 's': return cookie_value::of_text(first_arg("sitename_short", "SITE"));
    default:
        // Every other letter goes to the slot cookies with p after that letter. Without slots the
        // value is unknown.
        if (!env.slots) return cookie_value{};
        return cookie_slot_lookup(*env.slots, c, p);
    }
}
