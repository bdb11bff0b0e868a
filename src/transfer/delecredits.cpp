// What a file gives back when it goes and what a move changes: its owner's
// counters and credits follow the file, priced by the owner's rights.
#include "transfer/delecredits.h"

#include "accounts/passwd.h"
#include "accounts/price.h"
#include "accounts/userrec.h"
#include "process/config.h"
#include "process/globals.h"
#include "process/log.h"

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// When a file arrived, in site time: the periods whose counters hold it.
time_t site_time(const struct stat& st) { return st.st_mtime + zonecorr; }

// One moved file priced again in its owner's record u: the change of its
// price between the two places is given or taken, and what it earned moves
// along, never below nothing (a file that earned nothing never costs its
// owner more than it gave). *earned: what it earns now; false when both
// places price it alike.
bool reprice_one(user_rec& u, const moved_upload& m, int64_t *earned) {
    uint64_t size = m.paid ? m.paid->bytes : 0;
    file_price was = price_for_owner(u, m.from.c_str(), size), now = price_for_owner(u, m.to.c_str(), size);
    bool changed = false;
    *earned = m.paid ? m.paid->credits(was) : 0;
    if (was.section != now.section || was.stats != now.stats) {
        move_upload_count(u, was.stats ? was.section : -1, now.stats ? now.section : -1, size / 1024, site_time(m.st));
        changed = true;
    }
    if (was.credit_section != now.credit_section || was.credits_kb != now.credits_kb) {
        int64_t before = *earned;
        int64_t after = std::max<int64_t>(0, add_credits(before, add_credits(now.credits_kb, -was.credits_kb)));
        int64_t& from = u.sections[was.credit_section].credits;
        from = add_credits(from, -before);
        int64_t& to = u.sections[now.credit_section].credits;
        to = add_credits(to, after);
        *earned = after;
        changed = true;
    }
    return changed;
}

// Walks the directory open at `dir` (`rel` its path relative to the top),
// calling `each` for every regular file with its relative path; links are
// neither followed nor counted. Entries are examined relative to their
// directory, which keeps a walk of a big tree cheap.
template <class F> void walk_dir(int dir, const std::string& rel, F& each) {
    std::unique_ptr<DIR, int (*)(DIR *)> d(fdopendir(dir), closedir);
    if (!d) {
        close(dir);
        return;
    }
    while (struct dirent *e = readdir(d.get())) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        struct stat st;
        if (fstatat(dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        std::string name = rel + "/" + e->d_name;
        if (name.size() >= KV_PATH_MAX) continue;
        if (S_ISREG(st.st_mode)) {
            each(name, st);
        } else if (S_ISDIR(st.st_mode)) {
            int sub = openat(dirfd(d.get()), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) walk_dir(sub, name, each);
        }
    }
}

// The same from `path`, which may be a file itself (relative path "").
template <class F> void walk(const std::string& path, F&& each) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISREG(st.st_mode)) {
        each(std::string(), st);
        return;
    }
    if (!S_ISDIR(st.st_mode)) return;
    int dir = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir >= 0) walk_dir(dir, std::string(), each);
}

} // namespace

take_back take_back_upload(owner_account& owner, const std::string& path, const struct stat& st,
                           const std::optional<paid_mark>& paid) {
    take_back done;
    done.owner = owner.name();
    if (!paid) {
        owner.release();
        return done;
    }
    uint64_t size = paid->bytes;
    file_price p{};
    done.result = owner.update([&](user_rec& u) {
        p = price_for_owner(u, path.c_str(), size);
        if (p.stats) move_upload_count(u, p.section, -1, size / 1024, site_time(st));
        int64_t& credits = u.sections[p.credit_section].credits;
        credits = add_credits(credits, -paid->credits(p));
        return true;
    });
    if (done.result == owner_result::written) {
        done.ratio = p.ratio;
        done.bytes = size;
        done.credits_kb = paid->credits(p);
    } else if (done.result == owner_result::not_locked || done.result == owner_result::not_written) {
        // Never lost in silence: what was to be taken back, for the site to
        // book by hand.
        bool read = done.result == owner_result::not_written; // the price was worked out
        int s = read ? p.section : get_section(path.c_str()), cs = read ? p.credit_section : get_credit_section(path.c_str());
        std::string credits = read ? std::to_string(paid->credits(p)) + "K"
                              : paid->credits_kb ? std::to_string(*paid->credits_kb) + "K"
                                                 : "the owner's ratio of its size in";
        error_log("Err: userfile of %s %s, deletion of %s not taken back: 1 file, %lluK in stat section %d%s; %s "
                  "credits in credit section %d",
                  done.owner.c_str(), read ? "could not be written" : "could not be locked and loaded", path.c_str(),
                  static_cast<unsigned long long>(size / 1024), s, read && !p.stats ? " (nostats)" : "",
                  credits.c_str(), cs);
    }
    return done;
}

bool move_locks::take(const std::string& path) {
    // Every complete file's owner: one whose file turns out unpaid is locked
    // for nothing, which costs less than asking each file for its mark.
    std::set<uid_t> uids;
    walk(path, [&](const std::string&, const struct stat& st) {
        if ((st.st_mode & 07777) == 0644) uids.insert(st.st_uid);
    });
    std::set<std::string> owners;
    for (uid_t uid : uids) owners.insert(getuser(uid));
    held_ = lock_owners(owners);
    return held_.size() == owners.size();
}

void move_locks::reprice(const std::vector<moved_upload>& moved) {
    std::map<uid_t, std::vector<const moved_upload *>> by_uid;
    for (const moved_upload& m : moved) by_uid[m.st.st_uid].push_back(&m);
    std::map<std::string, std::vector<const moved_upload *>> by_owner;
    for (auto& entry : by_uid) {
        std::vector<const moved_upload *>& files = by_owner[getuser(entry.first)];
        files.insert(files.end(), entry.second.begin(), entry.second.end());
    }
    // A move whose rename ran under the owners' locks read the marks of
    // their files under them; a late owner's were read without his.
    bool renamed = !held_.empty();
    auto held_lock = [&](const std::string& name) {
        return std::find_if(held_.begin(), held_.end(), [&](const owner_account& a) { return a.name() == name; });
    };
    // The owners held since before the rename first, each given back once
    // repriced; then the late ones (a file of another owner came into the
    // tree while it moved), each locked while no other lock is held, so
    // that locks are only ever waited for in name order.
    std::vector<const std::string *> order;
    for (const auto& entry : by_owner)
        if (held_lock(entry.first) != held_.end()) order.push_back(&entry.first);
    size_t early = order.size();
    for (const auto& entry : by_owner)
        if (held_lock(entry.first) == held_.end()) order.push_back(&entry.first);
    for (size_t i = 0; i < order.size(); ++i) {
        const std::string& name = *order[i];
        if (i == early) held_.clear(); // the rest were locked for nothing
        std::optional<owner_account> late;
        auto held = held_lock(name);
        owner_account& account = held != held_.end() ? *held : late.emplace(name);
        std::vector<moved_upload> files;
        for (const moved_upload *m : by_owner[name]) files.push_back(*m);
        if (i >= early && renamed && account.held())
            for (moved_upload& m : files) {
                // Read again under his lock: gone or replaced meanwhile, it
                // was settled by whoever did that.
                struct stat st;
                bool same = lstat(m.to.c_str(), &st) == 0 && st.st_ino == m.st.st_ino && st.st_dev == m.st.st_dev;
                m.paid = same ? paid_mark_of(m.to.c_str(), st) : std::nullopt;
            }
        // What each file earns now is recorded once the account is written,
        // still under the owner's lock, where a DELE or move waiting for it
        // reads it. A file whose account could not be written is recorded
        // with what it earned where it was, said in credits: its old mark
        // may say "its price where it lies", another price in the new place.
        struct repriced {
            const moved_upload *m;
            int64_t now, before;
        };
        std::vector<repriced> recorded;
        owner_result r = account.update(
            [&](user_rec& u) {
                recorded.clear();
                for (const moved_upload& m : files) {
                    if (!m.paid) continue;
                    int64_t before = m.paid->credits(price_for_owner(u, m.from.c_str(), m.paid->bytes)), now = 0;
                    if (reprice_one(u, m, &now)) recorded.push_back({&m, now, before});
                }
                return !recorded.empty();
            },
            true,
            [&](owner_result written) {
                paid_marks_batch one_commit;
                for (const repriced& f : recorded)
                    mark_paid(f.m->to.c_str(),
                              paid_mark{f.m->paid->bytes, written == owner_result::written ? f.now : f.before});
            });
        if (r == owner_result::not_locked || r == owner_result::not_written)
            for (const moved_upload& m : files)
                error_log("Err: userfile of %s %s, move of %s to %s not repriced: %lluK", name.c_str(),
                          r == owner_result::not_locked ? "could not be locked and loaded" : "could not be written",
                          m.from.c_str(), m.to.c_str(),
                          static_cast<unsigned long long>((m.paid ? m.paid->bytes : 0) / 1024));
    }
    held_.clear();
}

void collect_moved(const std::string& from, const std::string& to, std::vector<moved_upload>& out) {
    walk(to, [&](const std::string& rel, const struct stat& st) {
        std::optional<paid_mark> paid = paid_mark_of((to + rel).c_str(), st);
        if (paid) out.push_back({from + rel, to + rel, st, paid});
    });
}
