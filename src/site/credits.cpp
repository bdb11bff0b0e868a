// Credit transfers. Both records are changed under their account-file locks
// (taken in name order); a refusal leaves both untouched and gives every lock
// back. Sums are checked, so no transfer wraps a balance around.
#include "site/credits.h"

#include "accounts/rights.h"
#include "accounts/userlock.h"
#include "accounts/userrec.h"
#include "process/globals.h"
#include "process/log.h"
#include "process/strnames.h"
#include "process/util.h"
#include "site/msgsend.h"
#include "wire/reply.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kGiveAmountWidth = 15;
constexpr size_t kTakeAmountWidth = 10;
constexpr size_t kNoticeWordsMax = 8191;

int64_t &credits_of(user_rec &u) { return u.sections[CSECTION >= 0 && CSECTION < MAX_SECTIONS ? CSECTION : 0].credits; }

struct transfer_args {
    std::string target;
    int64_t kb = 0;
    std::string words;
};

// The words every transfer starts with. False after the refusal reply.
bool common_args(int code, char *text, size_t width, transfer_args &a) {
    char *name = next_word(&text);
    if (!name) {
        stringreply(code, str::user_name_needed, 0);
        return false;
    }
    if (!isuser(name)) {
        stringreply(code, str::text_user_missing, 0, name);
        return false;
    }
    a.target = std::string(name).substr(0, 23);
    char *amount = next_word(&text);
    if (!amount) {
        stringreply(code, str::no_amount, 0);
        return false;
    }
    int r = parse_credit_amount(amount, width, &a.kb);
    if (r == 443) {
        stringreply(code, str::invalid_amount, 0);
        return false;
    }
    a.words = notice_words(text);
    // An amount out of range is answered once the own file is held (GIVE).
    if (r == 444) a.kb = -1;
    return true;
}

std::string notice(const std::string &head, const std::string &words) {
    return head + (words.empty() ? "" : " saying: " + words) + ".";
}

} // namespace

int parse_credit_amount(const char *word, size_t width, int64_t *kb) {
    std::string w(word, strnlen(word, width));
    int64_t mult = 1;
    if (!w.empty()) {
        char last = w.back();
        if (last == 'g' || last == 'G') mult = 1048576;
        else if (last == 'm' || last == 'M') mult = 1024;
        else if (last < '0' || last > '9') return 443;
        if (mult != 1) w.pop_back();
    }
    for (char c : w)
        if (c < '0' || c > '9') return 443;
    if (w.empty()) {
        *kb = 0;
        return 0;
    }
    errno = 0;
    char *end = nullptr;
    long long n = strtoll(w.c_str(), &end, 0);
    // "08" is no octal number: refuse it rather than read it as 0.
    if (*end) return 443;
    if (errno == ERANGE || __builtin_mul_overflow(static_cast<int64_t>(n), mult, kb)) return 444;
    return 0;
}

std::string notice_words(char *rest) {
    std::string out;
    while (char *w = next_word(&rest)) {
        std::string add = std::string(w) + " ";
        if (out.size() + add.size() > kNoticeWordsMax) break;
        out += add;
    }
    return out;
}

void take_credits(int code, char *text) {
    transfer_args a;
    if (!common_args(code, text, kTakeAmountWidth, a)) return;
    if (a.kb < 0) return stringreply(code, str::amount_range, 0);
    const char *target = a.target.c_str();
    if (lockload_userfile(target)) {
        stringreply(code, str::no_such_user, 0, target);
        return unlock_userfile(target);
    }
    int64_t now;
    if (__builtin_sub_overflow(credits_of(ug), a.kb, &now)) {
        stringreply(code, str::credits_underflow, 0, target);
        return unlock_userfile(target);
    }
    credits_of(ug) = now;
    if (update_user(&ug) != 0) {
        unlock_userfile(target);
        return stringreply(550, str::userfile_write_failed, 0, target);
    }
    kv_log(2, "sysop.log", "'%.23s' %s took %ldK from %.23s", uf.name,
           has_type(uf.flags, FLAG_SITEOP) ? "(sysop)" : "(non-sysop)", static_cast<long>(a.kb), target);
    std::string msg = notice(strprintf("%.23s %.23s took %ldK of credits away from you", target, uf.name,
                                       static_cast<long>(a.kb)),
                             a.words);
    send_notice(code, msg);
    stringreply(code, str::credits_taken, 0, static_cast<long>(a.kb), target);
}

// Both locks in one order (by name), so two users giving to each other at
// once never wait on each other. 0 held; otherwise the name that failed.
static const char *lock_pair(const std::string &a, const std::string &b) {
    const std::string &first = a < b ? a : b, &second = a < b ? b : a;
    if (lock_userfile(first.c_str())) {
        unlock_userfile(first.c_str());
        return first.c_str();
    }
    if (lock_userfile(second.c_str())) {
        unlock_userfile(second.c_str());
        unlock_userfile(first.c_str());
        return second.c_str();
    }
    return nullptr;
}

// Gives a debited amount back after the receiver's file could not be
// written; logged with the exact amount when even that fails.
static void refund(const std::string &self, int64_t kb) {
    if (lockload_userfile_patiently(self.c_str()) == 0) {
        int64_t &c = credits_of(ug);
        if (__builtin_add_overflow(c, kb, &c)) c = INT64_MAX;
        if (update_user(&ug) == 0) return;
    }
    unlock_userfile(self.c_str());
    error_log("Err: %s could not be refunded %lldK of a failed transfer in credit section %d",
           self.c_str(), static_cast<long long>(kb), CSECTION);
}

void give_credits(int code, char *text) {
    transfer_args a;
    if (!common_args(code, text, kGiveAmountWidth, a)) return;
    std::string self(field(uf.name));
    const char *target = a.target.c_str();
    bool to_self = a.target == self;
    if (const char *busy = to_self ? (lock_userfile(target) ? target : nullptr) : lock_pair(self, a.target)) {
        stringreply(code, str::no_such_user, 0, busy);
        return unlock_userfile(busy);
    }
    auto release_all = [&] {
        if (!to_self) unlock_userfile(target);
        unlock_userfile(self.c_str());
    };
    // Both records as they are now, under their locks (refreshing the
    // session record too).
    user_rec giver;
    init_user(&giver);
    struct release {
        user_rec &u;
        ~release() { clear_user_struct(&u); }
    } free_giver{giver};
    if (load_userfile(self.c_str()) != 0) {
        stringreply(code, str::no_such_user, 0, self.c_str());
        return release_all();
    }
    copy_user(&giver, &ug);
    if (!to_self && load_userfile(target) != 0) {
        stringreply(code, str::no_such_user, 0, target);
        return release_all();
    }
    if (a.kb < 0) {
        stringreply(code, str::amount_range, 0);
        return release_all();
    }
    bool siteop = has_type(uf.flags, FLAG_SITEOP);
    if (!siteop && credits_of(giver) < a.kb) {
        stringreply(code, str::not_that_many_credits, 0);
        return release_all();
    }
    user_rec &receiver = to_self ? giver : ug;
    int64_t now;
    if (__builtin_add_overflow(credits_of(receiver), a.kb, &now)) {
        stringreply(code, str::credits_overflow, 0, target);
        return release_all();
    }
    if (to_self) {
        // One file: a non-siteop's gift to himself comes straight back.
        if (siteop) credits_of(giver) = now;
        if (update_user(&giver) != 0) {
            unlock_userfile(self.c_str());
            return stringreply(550, str::userfile_write_failed, 0, target);
        }
    } else {
        // The giver pays first: a failure after that is refunded, so the
        // credits can never be both given and kept.
        if (siteop) {
            unlock_userfile(self.c_str());
        } else {
            credits_of(giver) -= a.kb;
            if (update_user(&giver) != 0) {
                unlock_userfile(self.c_str());
                unlock_userfile(target);
                return stringreply(550, str::userfile_write_failed, 0, self.c_str());
            }
        }
        credits_of(ug) = now;
        if (update_user(&ug) != 0) {
            unlock_userfile(target);
            if (!siteop) refund(self, a.kb);
            return stringreply(550, str::userfile_write_failed, 0, target);
        }
    }
    kv_log(2, "sysop.log", "'%.23s' %s transferred %ldK to %.23s", uf.name, siteop ? "(siteop)" : "(non-siteop)",
           static_cast<long>(a.kb), target);
    std::string msg =
        notice(strprintf("%.23s %.23s gave you %ldK of credits", target, uf.name, static_cast<long>(a.kb)), a.words);
    send_notice(code, msg);
    stringreply(code, str::credits_given, 0, static_cast<long>(a.kb), target);
}
