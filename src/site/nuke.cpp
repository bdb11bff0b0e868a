// SITE NUKE and SITE UNNUKE. A nuke charges the owners of the files in a
// directory, renames or deletes it by the site's nuke style and records the
// event; an unnuke renames it back and gives the charges back. Everything
// after the argument checks runs as root: the directory belongs to others.
#include "site/nuke.h"

#include "accounts/membership.h"
#include "accounts/owner.h"
#include "accounts/passwd.h"
#include "accounts/price.h"
#include "accounts/rights.h"
#include "accounts/userlock.h"
#include "accounts/userrec.h"
#include "accounts/usertext.h"
#include "db/dirlog.h"
#include "db/nukelog.h"
#include "files/cwd.h"
#include "files/filepath.h"
#include "process/config.h"
#include "process/hooks.h"
#include "process/lockfile.h"
#include "process/log.h"
#include "process/realpath.h"
#include "process/signals.h"
#include "process/strnames.h"
#include "process/sys/unique_fd.h"
#include "process/util.h"
#include "site/nukecredits.h"
#include "site/nuketree.h"
#include "texts/display.h"
#include "wire/reply.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <sstream>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

int nuke_flag = 1;
int nuke_multiplier = 1;
int connection_nuked;

namespace {

struct nuke_args {
    std::string dir;
    std::vector<std::string> words; // what follows the directory
};

// <dir> rest..., or {<dir with blanks>} rest...
nuke_args parse_args(const char *text) {
    nuke_args a;
    std::string t(text, strnlen(text, 8192));
    std::string rest;
    if (size_t open = t.find('{'); open != std::string::npos) {
        size_t close = t.find('}', open + 1);
        a.dir = t.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
        if (a.dir.size() > KV_PATH_MAX - 1) a.dir.resize(KV_PATH_MAX - 1);
        if (close != std::string::npos) rest = t.substr(close + 1);
    } else {
        std::istringstream in(t);
        in >> a.dir;
        std::getline(in, rest, '\0');
    }
    std::istringstream in(rest);
    for (std::string w; in >> w;) a.words.push_back(w);
    return a;
}

std::string joined(const std::vector<std::string>& words, size_t from) {
    std::string s;
    for (size_t i = from; i < words.size(); ++i) s += (s.empty() ? "" : " ") + words[i];
    std::string t = trim(s.data());
    return t;
}

struct nuke_style {
    const char *pattern = nullptr;
    int style = 2;
    uint64_t limit = 50000;
};

nuke_style style_of() {
    nuke_style s;
    acl_entry *cur = nullptr;
    acl_entry *e = getaclentry("nukedir_style", &cur);
    if (!e) return s;
    s.pattern = e->arg[0];
    if (e->arg[0] && e->arg[1]) {
        s.style = atoi(e->arg[1]);
        s.limit = e->arg[2] ? strtoull(e->arg[2], nullptr, 10) : 0;
    }
    return s;
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}


// The directory a nuke or an unnuke works on, claimed for it alone by a
// lock file named after the directory's device and inode, where only root
// can hold it (the directory is the users', and a lock on it anybody's),
// tried once: of several nukes and unnukes of one directory at once only
// one goes on, and the others are told so instead of charging its owners
// again. One that gets the claim after another let it go finds the name
// moved. The claim goes with the process, so a killed session leaves
// nothing behind but the lock file, which the next claim of it removes.
class dir_claim {
public:
    enum state_t { held, busy, gone, unopened };
    explicit dir_claim(const std::string& path) {
        fd_.reset(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat here;
        if (!fd_.ok() || fstat(fd_.get(), &here) != 0) {
            state_ = errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? gone : unopened;
            return;
        }
        hold_.emplace();
        claim_.emplace(strprintf("nuke.%llx.%llx", static_cast<unsigned long long>(here.st_dev),
                                 static_cast<unsigned long long>(here.st_ino)),
                       0, file_lock::transient);
        if (!claim_->held()) {
            state_ = busy;
            return;
        }
        struct stat there;
        if (lstat(path.c_str(), &there) != 0 || here.st_dev != there.st_dev || here.st_ino != there.st_ino)
            state_ = gone;
        else
            state_ = held;
    }
    state_t state() const { return state_; }

private:
    // Declared first, so that it goes last: what was said under the claim
    // leaves once the claim is given back.
    std::optional<lock_hold> hold_;
    kv::unique_fd fd_;
    std::optional<file_lock> claim_;
    state_t state_ = unopened;
};

// How a nuke ended: done (and charged), failed after the claim without
// charging anybody (the final answer is the caller's), or refused with its
// final answer said.
enum class outcome { done, failed, refused };

// The nuked name, or "" after 267 when every numbered variant is taken.
std::string free_nuked_name(int code, const std::string& path, const char *pattern) {
    std::string name = nuke_cookie_fmt(path, pattern);
    if (!exists(name)) return name;
    for (int n = 2; n < 30000; ++n) {
        std::string candidate = name + "." + std::to_string(n);
        if (mkdir(candidate.c_str(), 0444) == 0) {
            rmdir(candidate.c_str());
            return candidate;
        }
    }
    stringreply(code, str::nuke_no_free_name, 1, strip_homedir(name.c_str()));
    return "";
}

// A directory some uploader named: shown, never obeyed.
std::string shown(const std::string& path) { return printable(strip_homedir(path.c_str())); }

// Everything below the directory and the directory itself; 262 or 263 on failure.
bool remove_tree(int code, const std::string& path) {
    if (delete_files(path.c_str()) != 0) {
        stringreply(code, str::nuke_delete_failed, 1, shown(path).c_str());
        return false;
    }
    if (rmdir(path.c_str()) != 0) {
        stringreply(code, str::nuke_rmdir_failed, 1, shown(path).c_str());
        return false;
    }
    return true;
}

void clean_reason(std::string& reason) {
    for (char& c : reason)
        if (iscntrl(static_cast<unsigned char>(c)) || strchr("*/;<>[]{}", c)) c = '_';
}

void set_marker(const std::string& nuked, int multiplier, std::string& reason) {
    clean_reason(reason);
    std::string marker = nuked + "/NUKED " + std::to_string(multiplier) + "x by " + uf.name + " - " + reason;
    if (mkdir(marker.c_str(), 0555) == 0) chmod(marker.c_str(), 0555);
    // The unnuke reads the multiplier back from the marker; without it the
    // give-back falls back to the session's last multiplier.
    else error_log("NUKE marker %s could not be made: %s", marker.c_str(), strerror(errno));
    chmod(nuked.c_str(), 0555);
}

void add_nukelog(const nuke_context& ctx, int multiplier, const std::string& reason) {
    std::string line = strprintf("%s: \"%s\" \"%s\" \"%d\" \"%s\"", nuke_flag > 0 ? "NUKE" : "UNNUKE",
                                 log_field(ctx.path).c_str(), uf.name, multiplier, log_field(reason).c_str());
    if (nuke_flag < 0) nukelog_edit(ctx.path.c_str(), uf.name, reason.c_str());
    for (const nukee& n : ctx.nukees) {
        if (nuke_flag > 0)
            nukelog_update(uf.name, n.name.c_str(), multiplier, ctx.path.c_str(), reason.c_str(),
                           static_cast<float>(static_cast<double>(n.size) / 1048576.0));
        line += strprintf(" \"%s %3.1f\"", n.name.c_str(), static_cast<double>(n.size) / 1024.0);
    }
    if (line.size() > 1023) line.resize(1023);
    kv_log(1, "korvex.log", "%s", line.c_str());
}

void output_result(int code, const nuke_context& ctx, int multiplier) {
    bool nuking = nuke_flag > 0;
    stringreply(code, nuking ? str::nuke_header : str::unnuke_header, 1, shown(ctx.path).c_str());
    stringreply(code, str::nuke_rule, 1);
    char total[40];
    commafmt(total, sizeof total, ctx.charged_bytes);
    stringreply(code, nuking ? str::nuke_summary : str::unnuke_summary, 1, ctx.charged, ctx.files, total);
    stringreply(code, str::nuke_rule, 1);
    for (const nukee& n : ctx.nukees) {
        double mib = static_cast<double>(n.size) / 1048576.0;
        double credits = n.charged ? static_cast<double>(nuke_penalty_kib(n, multiplier)) / 1024.0 : 0.0;
        stringreply(code, nuking ? str::nuke_user_line : str::unnuke_user_line, 1, n.name.c_str(), mib, credits);
    }
    stringreply(code, str::nuke_rule, 1);
    botscript_exec(nuking ? "NUKE" : "UNNUKE", ctx.path.c_str());
}

void finish(int code, nuke_context& ctx, int multiplier, const std::string& reason) {
    dirlog_edit(ctx.path.c_str(), nullptr, dirlog_nuked);
    add_nukelog(ctx, multiplier, reason);
    output_result(code, ctx, multiplier);
}

// A nuke whose directory could not be taken charges nobody; what it may
// have deleted on the way is for the site to look at.
outcome not_taken(const nuke_context& ctx) {
    error_log("NUKE of %s stopped before the directory was taken: part of it may be deleted, nobody was charged",
              ctx.path.c_str());
    return outcome::failed;
}

// Style 0: the directory goes; its owners pay once it is gone.
outcome style0(int code, nuke_context& ctx, int multiplier, const std::string& reason,
               std::vector<owner_account>& owners) {
    if (!remove_tree(code, ctx.path)) return not_taken(ctx);
    update_nukees(ctx, multiplier, owners);
    finish(code, ctx, multiplier, reason);
    return outcome::done;
}

// Styles 1 and 2: the directory takes its nuked name, and its owners pay
// once it has; style 1 then empties it. When the rename fails the
// directory goes altogether.
outcome renaming_style(int code, nuke_context& ctx, int multiplier, std::string& reason, const char *pattern,
                       bool empty_after, std::vector<owner_account>& owners) {
    std::string nuked;
    // A free name may be taken between its test and the rename.
    for (int tries = 0; tries < 3 && nuked.empty(); ++tries) {
        nuked = free_nuked_name(code, ctx.path, pattern);
        if (nuked.empty()) return outcome::failed;
        if (rename_noreplace(ctx.path.c_str(), nuked.c_str()) == 0) break;
        int err = errno;
        nuked.clear();
        if (err != EEXIST && err != ENOTEMPTY) break;
    }
    if (nuked.empty()) return style0(code, ctx, multiplier, reason, owners);
    update_nukees(ctx, multiplier, owners);
    if (empty_after && delete_files(nuked.c_str()) != 0)
        stringreply(code, str::nuke_delete_failed, 1, shown(nuked).c_str());
    set_marker(nuked, multiplier, reason);
    finish(code, ctx, multiplier, reason);
    return outcome::done;
}

// A directory at or below the size limit: deleted, and only its owner pays
// the site's fixed price for an empty nuke. `arg` names it as the nuker did.
outcome nuke_empty_dir(int code, const nuke_context& ctx, int multiplier, std::string reason, const std::string& arg) {
    acl_entry *cur = nullptr;
    acl_entry *e = getaclentry("empty_nuke", &cur);
    bool priced = e && e->arg[0];
    long long x = priced ? strtoll(e->arg[0], nullptr, 10) : 0;
    if (x < 0) x = 0;
    if (x > (1LL << 40)) x = 1LL << 40; // a terabyte of credits is price enough
    struct stat st;
    std::string owner = "[UNKNOWN]";
    if (stat(ctx.path.c_str(), &st) == 0)
        if (const pw_entry *p = get_pw_uid(st.st_uid)) owner = p->pw_name;
    // The owner is charged for sure before the directory goes.
    owner_account account(owner);
    if (account.busy()) {
        stringreply(450, str::nuke_owner_busy, 0, arg.c_str(), owner.c_str());
        return outcome::refused;
    }

    if (!remove_tree(code, ctx.path)) return not_taken(ctx);
    dirlog_edit(ctx.path.c_str(), nullptr, dirlog_nuked);
    int cs = get_credit_section(ctx.path.c_str());
    long long taken = priced ? x * multiplier : 0;
    bool booked = owner != "[UNKNOWN]" && account.update([&](user_rec& u) {
        section_block& b = u.sections[cs];
        b.last_nuke = time(nullptr);
        b.times_nuked = add_u32(b.times_nuked, 1);
        b.amount_nuked = add_u64(b.amount_nuked, static_cast<uint64_t>(x / 1024));
        b.credits = add_credits(b.credits, -taken);
        return true;
    }) == owner_result::written;
    if (!booked && owner != "[UNKNOWN]")
        error_log("Err: userfile of %s could not be locked or written, empty nuke of %s not booked: 1 nuke, %lldK "
               "nuked, %lldK credits in credit section %d",
               owner.c_str(), ctx.path.c_str(), x, taken, cs);
    reason = trim(reason.data());
    nukelog_update(uf.name, owner.c_str(), multiplier, ctx.path.c_str(), reason.c_str(),
                   static_cast<float>(static_cast<double>(x) / 1024.0));
    if (logging)
        kv_log(1, "korvex.log", "NUKE: \"%s\" \"%s\" \"%d\" \"%s\" \"%s %3.1f\"", log_field(ctx.path).c_str(),
               uf.name, multiplier, log_field(reason).c_str(), owner.c_str(), static_cast<double>(x));
    stringreply(code, str::nuked_empty_dir, 1, shown(ctx.path).c_str());
    stringreply(code, str::nuke_rule, 1);
    // Only what was written is reported as charged.
    if (booked || owner == "[UNKNOWN]")
        stringreply(code, str::nuke_user_charged, 1, owner.c_str(), static_cast<double>(x) / 1024.0,
                    static_cast<double>(taken) / 1024.0);
    else
        stringreply(code, str::userfile_write_failed, 1, owner.c_str());
    stringreply(code, str::nuke_rule, 1);
    botscript_exec("NUKE", ctx.path.c_str());
    return outcome::done;
}

bool is_digits(const std::string& s) {
    for (char c : s)
        if (!isdigit(static_cast<unsigned char>(c))) return false;
    return !s.empty();
}

int multiplier_max() {
    long max = NUKE_MULTIPLIER_LIMIT;
    acl_entry *cur = nullptr;
    while (acl_entry *e = getaclentry("multiplier_max", &cur)) {
        if (!e->arg[0]) continue;
        long m = strtol(e->arg[0], nullptr, 10);
        if (m < max) max = m;
        break;
    }
    return static_cast<int>(max);
}

// The nuked directory must be a real directory inside the home, neither the
// home itself nor hidden from the nuker, nor holding a path hidden from him
// (the nuke renames or removes the directory, and that path with it).
bool may_touch(const char *resolved) {
    return *resolved && check_home(resolved) && home_relative(resolved) != "/" && check_gpath(resolved) &&
           !gpath_rules().hides_below(resolved);
}

} // namespace

int nuke(int code, char *text) {
    nuke_flag = 1;
    nuke_args a = parse_args(text);
    if (a.dir.empty()) return stringreply(code, str::nuke_which_dir, 0), 1;
    if (a.words.empty()) return stringreply(code, str::nuke_no_multiplier, 0), 1;
    const std::string& mword = a.words[0];
    if (!is_digits(mword)) return reply(code, "the nuke multiplier must be a number"), 1;
    int max = multiplier_max();
    long mult = mword.size() > 9 ? LONG_MAX : strtol(mword.c_str(), nullptr, 10);
    if (max < 0 || mult > max) return stringreply(code, str::nuke_multiplier_range, 0, max < 0 ? 0 : max), 1;
    std::string reason = joined(a.words, 1);
    if (reason.empty()) return stringreply(code, str::nuke_no_reason, 0), 1;
    if (reason.size() > NUKE_REASON_MAX) return stringreply(code, str::nuke_reason_too_long, 0, static_cast<int>(reason.size())), 1;

    char located[KV_PATH_MAX];
    struct stat st;
    locate_nofollow(a.dir.c_str(), located);
    if (*located && lstat(located, &st) == 0 && S_ISLNK(st.st_mode)) return stringreply(code, str::nuke_no_such_dir, 0, a.dir), 1;
    char resolved[KV_PATH_MAX];
    kv_real_path(a.dir.c_str(), resolved, 1);
    if (!may_touch(resolved) || !rights_check("nuke", resolved, 2)) return stringreply(code, str::path_permission_denied, 0, a.dir), 1;
    if (stat(resolved, &st) != 0) return stringreply(code, str::nuke_no_such_dir, 0, a.dir), 1;

    nuke_style style = style_of();
    nuke_multiplier = static_cast<int>(mult);
    nuke_context ctx;
    ctx.path = resolved;
    ctx.section = get_section(resolved);
    outcome done = outcome::failed;
    bool styled = false;
    {
        root_section root;
        dir_claim claim(ctx.path);
        switch (claim.state()) {
        case dir_claim::held: break;
        case dir_claim::busy: return stringreply(450, str::nuke_in_progress, 0, a.dir.c_str()), 1;
        case dir_claim::gone: return stringreply(code, str::nuke_no_such_dir, 0, a.dir.c_str()), 1;
        case dir_claim::unopened: return stringreply(code, str::nuke_dir_open_failed, 0, a.dir.c_str()), 1;
        }
        uint64_t size = get_total_dir_size(ctx, ctx.path);
        if (size <= style.limit) {
            done = nuke_empty_dir(code, ctx, nuke_multiplier, reason, a.dir);
        } else {
            styled = true;
            // Every owner it charges is held before anything moves: a nuke
            // that could not charge one of them does not happen.
            std::vector<owner_account> owners;
            std::string busy;
            if (!measure_locked(ctx, ctx.path, owners, &busy))
                return stringreply(450, str::nuke_owner_busy, 0, a.dir.c_str(), busy.c_str()), 1;
            switch (style.style) {
            case 0: done = style0(code, ctx, nuke_multiplier, reason, owners); break;
            case 1: done = renaming_style(code, ctx, nuke_multiplier, reason, style.pattern, true, owners); break;
            case 2: done = renaming_style(code, ctx, nuke_multiplier, reason, style.pattern, false, owners); break;
            default: done = outcome::failed; break;
            }
        }
    }
    run_pending_botscripts(); // told inside the section, run outside it
    if (done == outcome::refused) return 1;
    if (done == outcome::failed) return stringreply(550, str::nuke_not_done, 0, a.dir.c_str()), 1;
    if (styled) connection_nuked = 1;
    stringreply(code, str::command_ok, 0);
    return 0;
}

namespace {

// The marker a styled nuke left inside the directory: its multiplier, or
// -1 when there is none (or its name holds no number where one belongs).
int take_marker(const std::string& path) {
    kv::unique_fd dir(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.ok()) return -1;
    int copy = dup(dir.get());
    DIR *d = copy < 0 ? nullptr : fdopendir(copy);
    if (!d) {
        if (copy >= 0) close(copy);
        return -1;
    }
    std::string marker;
    while (dirent *de = readdir(d)) {
        if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0) continue;
        if (!strstr(de->d_name, "NUKED")) continue;
        struct stat st;
        if (fstatat(dir.get(), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
        marker = de->d_name;
        break;
    }
    closedir(d);
    if (marker.empty()) return -1;
    unlinkat(dir.get(), marker.c_str(), AT_REMOVEDIR);
    size_t blank = marker.find(' ');
    size_t x = blank == std::string::npos ? blank : marker.find('x', blank + 1);
    if (x == std::string::npos) return -1;
    std::string number = marker.substr(blank + 1, x - blank - 1);
    if (!is_digits(number) || number.size() > 5) return -1;
    long m = strtol(number.c_str(), nullptr, 10);
    return m <= NUKE_MULTIPLIER_LIMIT ? static_cast<int>(m) : -1;
}

} // namespace

int unnuke(int code, char *text) {
    nuke_flag = -1;
    nuke_args a = parse_args(text);
    if (a.dir.empty()) return stringreply(code, str::nuke_which_dir, 0), 1;
    std::string reason = joined(a.words, 0);
    if (reason.empty()) reason = "None";
    if (reason.size() > NUKE_REASON_MAX) return stringreply(code, str::nuke_reason_too_long, 0, static_cast<int>(reason.size())), 1;
    nuke_style style = style_of();
    if (style.style < 2) return stringreply(code, str::unnuke_style_deletes, 0), 1;

    char resolved[KV_PATH_MAX];
    kv_real_path(a.dir.c_str(), resolved, 1);
    if (!may_touch(resolved)) return stringreply(code, str::path_permission_denied, 0, a.dir), 1;
    nuke_context ctx;
    ctx.path = resolved;
    ctx.section = get_section(resolved);
    {
        root_section root;
        // Only a nuked directory comes back, and never over something that
        // is there: a directory whose nuked name is its own name was never
        // renamed, and unnuking it would only hand out credits.
        std::string nuked = nuke_cookie_fmt(ctx.path, style.pattern);
        dir_claim claim(nuked);
        if (claim.state() == dir_claim::busy) return stringreply(450, str::nuke_in_progress, 0, a.dir.c_str()), 1;
        if (claim.state() != dir_claim::held || exists(ctx.path))
            return stringreply(code, str::unnuke_not_nuked, 0, a.dir.c_str()), 1;
        // Whoever is given back is held before the directory moves.
        get_total_dir_size(ctx, nuked);
        std::vector<owner_account> owners;
        std::string busy;
        if (!measure_locked(ctx, nuked, owners, &busy))
            return stringreply(450, str::nuke_owner_busy, 0, a.dir.c_str(), busy.c_str()), 1;
        if (rename_noreplace(nuked.c_str(), ctx.path.c_str()) != 0) return stringreply(code, str::unnuke_not_nuked, 0, a.dir.c_str()), 1;
        chmod(ctx.path.c_str(), 0777);
        dirlog_edit(ctx.path.c_str(), nullptr, dirlog_unnuked);
        int m = take_marker(ctx.path);
        if (m >= 0) nuke_multiplier = m;
        update_nukees(ctx, nuke_multiplier, owners);
        add_nukelog(ctx, nuke_multiplier, reason);
        output_result(code, ctx, nuke_multiplier);
    }
    run_pending_botscripts(); // told inside the section, run outside it
    connection_nuked = 1;
    stringreply(code, str::command_ok, 0);
    return 0;
}
