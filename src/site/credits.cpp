// Credit transfers. Both records are changed under their account-file locks
// (the giver's first); a refusal leaves both untouched and gives every lock
// back. Sums are checked, so no transfer wraps a balance around.
#include "site/credits.h"

#include "accounts/userrec.h"
#include "process/globals.h"
#include "process/log.h"
#include "wire/reply.h"
#include "session/rights.h"
#include "process/util.h"
#include "accounts/userlock.h"
#include "site/msgsend.h"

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
        stringreply(code, 202, 0);
        return false;
    }
    if (!isuser(name)) {
        stringreply(code, 311, 0, name);
        return false;
    }
    a.target = std::string(name).substr(0, 23);
    char *amount = next_word(&text);
    if (!amount) {
        stringreply(code, 442, 0);
        return false;
    }
    int r = parse_credit_amount(amount, width, &a.kb);
    if (r == 443) {
        stringreply(code, 443, 0);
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
    if (a.kb < 0) return stringreply(code, 444, 0);
    const char *target = a.target.c_str();
    if (lockload_userfile(target)) {
        stringreply(code, 370, 0, target);
        return unlock_userfile(target);
    }
    int64_t now;
    if (__builtin_sub_overflow(credits_of(ug), a.kb, &now)) {
        stringreply(code, 591, 0, target);
        return unlock_userfile(target);
    }
    credits_of(ug) = now;
    update_user(&ug);
    kv_log(2, "sysop.log", "'%.23s' %s took %ldK from %.23s", uf.name,
           has_type(uf.flags, FLAG_SITEOP) ? "(sysop)" : "(non-sysop)", static_cast<long>(a.kb), target);
    std::string msg = notice(strprintf("%.23s %.23s took %ldK of credits away from you", target, uf.name,
                                       static_cast<long>(a.kb)),
                             a.words);
    send_msg(code, msg.data(), 2);
    stringreply(code, 448, 0, static_cast<long>(a.kb), target);
}

void give_credits(int code, char *text) {
    transfer_args a;
    if (!common_args(code, text, kGiveAmountWidth, a)) return;
    std::string self(field(uf.name));
    const char *target = a.target.c_str();
    if (lockload_userfile(self.c_str())) {
        stringreply(code, 370, 0, self.c_str());
        return unlock_userfile(self.c_str());
    }
    user_rec giver;
    init_user(&giver);
    copy_user(&giver, &ug);
    struct release {
        user_rec &u;
        ~release() { clear_user_struct(&u); }
    } free_giver{giver};
    if (a.kb < 0) {
        stringreply(code, 444, 0);
        return unlock_userfile(self.c_str());
    }
    bool siteop = has_type(uf.flags, FLAG_SITEOP);
    if (!siteop && credits_of(giver) < a.kb) {
        stringreply(code, 445, 0);
        return unlock_userfile(self.c_str());
    }
    bool to_self = a.target == self;
    if (!to_self && lockload_userfile(target)) {
        stringreply(code, 370, 0, target);
        unlock_userfile(target);
        return unlock_userfile(self.c_str());
    }
    user_rec &receiver = to_self ? giver : ug;
    int64_t now;
    if (__builtin_add_overflow(credits_of(receiver), a.kb, &now)) {
        stringreply(code, 446, 0, target);
        if (!to_self) unlock_userfile(target);
        return unlock_userfile(self.c_str());
    }
    if (to_self) {
        // One file: a non-siteop's gift to himself comes straight back.
        if (siteop) credits_of(giver) = now;
        update_user(&giver);
    } else {
        credits_of(ug) = now;
        update_user(&ug);
        if (siteop) {
            unlock_userfile(self.c_str());
        } else {
            credits_of(giver) -= a.kb;
            update_user(&giver);
        }
    }
    kv_log(2, "sysop.log", "'%.23s' %s transferred %ldK to %.23s", uf.name, siteop ? "(siteop)" : "(non-siteop)",
           static_cast<long>(a.kb), target);
    std::string msg =
        notice(strprintf("%.23s %.23s gave you %ldK of credits", target, uf.name, static_cast<long>(a.kb)), a.words);
    send_msg(code, msg.data(), 2);
    stringreply(code, 447, 0, static_cast<long>(a.kb), target);
}
