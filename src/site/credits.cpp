// Credit transfers, through the owner update (accounts/owner.h): both
// records change in one update under their account-file locks (taken in
// name order); a refusal leaves both untouched and gives every lock back.
// Sums are checked, so no transfer wraps a balance around.
#include "site/credits.h"

#include "accounts/owner.h"
#include "accounts/price.h"
#include "accounts/rights.h"
#include "accounts/userlock.h"
#include "accounts/userrec.h"
#include "process/globals.h"
#include "process/log.h"
#include "process/strnames.h"
#include "process/util.h"
#include "session/own_account.h"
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

namespace {
// An account that could not be booked is named as busy when its file is
// there (its lock stayed held past the wait), as unknown when it is not.
void refuse_unbooked(int code, const char *name) {
    if (isuser(name)) return stringreply(450, str::account_busy, 0, name);
    stringreply(code, str::no_such_user, 0, name);
}
} // namespace

void take_credits(int code, char *text) {
    transfer_args a;
    if (!common_args(code, text, kTakeAmountWidth, a)) return;
    if (a.kb < 0) return stringreply(code, str::amount_range, 0);
    const char *target = a.target.c_str();
    // Its own record would be answered as changed and never written.
    if (own_anonymous_record(target)) return stringreply(code, str::anonymous_own_record, 0);
    bool wraps = false;
    owner_result r = update_owner(
        a.target,
        [&](user_rec &u) {
            int64_t now;
            wraps = __builtin_sub_overflow(credits_of(u), a.kb, &now);
            if (!wraps) credits_of(u) = now;
            return !wraps;
        },
        true, owner_use::command);
    if (wraps) return stringreply(code, str::credits_underflow, 0, target);
    if (r == owner_result::not_written) return stringreply(550, str::userfile_write_failed, 0, target);
    if (r == owner_result::not_locked) return refuse_unbooked(code, target);
    if (r != owner_result::written) return stringreply(code, str::no_such_user, 0, target);
    kv_log(2, "sysop.log", "'%.23s' %s took %ldK from %.23s", uf.name,
           has_type(uf.flags, FLAG_SITEOP) ? "(sysop)" : "(non-sysop)", static_cast<long>(a.kb), target);
    std::string msg = notice(strprintf("%.23s %.23s took %ldK of credits away from you", target, uf.name,
                                       static_cast<long>(a.kb)),
                             a.words);
    send_notice(code, msg);
    stringreply(code, str::credits_taken, 0, static_cast<long>(a.kb), target);
}

void give_credits(int code, char *text) {
    // An anonymous session never writes its own record back, so a gift
    // from it would be paid by nobody. Refused before the words are looked
    // at: a visitor learns nothing about who has an account either.
    if (has_type(uf.flags, FLAG_ANONYMOUS)) return stringreply(code, str::give_from_anonymous, 0);
    transfer_args a;
    if (!common_args(code, text, kGiveAmountWidth, a)) return;
    std::string self(field(uf.name));
    const char *target = a.target.c_str();
    // What the giver's own record refuses is answered before the receiver
    // is locked: the own file alone, loaded under its lock (refreshing the
    // session record).
    bool siteop = false;
    int refusal = 0;
    owner_result own = update_owner(
        self,
        [&](user_rec &giver) {
            siteop = has_type(giver.flags, FLAG_SITEOP);
            // An account made anonymous since the login: from this load on
            // its own session no longer writes it back either.
            if (has_type(giver.flags, FLAG_ANONYMOUS)) refusal = str::give_from_anonymous;
            else if (a.kb < 0) refusal = str::amount_range;
            else if (!siteop && credits_of(giver) < a.kb) refusal = str::not_that_many_credits;
            return false;
        },
        true, owner_use::command);
    if (own == owner_result::skipped && own_account_gone()) end_session_account_gone("a gift of credits");
    if (refusal) return stringreply(code, refusal, 0);
    if (own == owner_result::not_locked) return refuse_unbooked(code, self.c_str());
    // Both records in one update, checked again under both locks: the
    // giver pays and the receiver gets in one step, or neither.
    std::string failed;
    owner_result r = update_owners(
        self, a.target,
        [&](user_rec &giver, user_rec &receiver) {
            siteop = has_type(giver.flags, FLAG_SITEOP);
            int64_t sum;
            if (has_type(giver.flags, FLAG_ANONYMOUS)) refusal = str::give_from_anonymous;
            else if (!siteop && credits_of(giver) < a.kb) refusal = str::not_that_many_credits;
            else if (__builtin_add_overflow(credits_of(receiver), a.kb, &sum)) refusal = str::credits_overflow;
            if (refusal) return false;
            // A non-siteop's gift to himself comes straight back.
            if (!siteop) credits_of(giver) -= a.kb;
            credits_of(receiver) = add_credits(credits_of(receiver), a.kb);
            return true;
        },
        &failed);
    if (refusal == str::credits_overflow) return stringreply(code, refusal, 0, target);
    if (refusal) return stringreply(code, refusal, 0);
    if (r == owner_result::not_locked) return refuse_unbooked(code, failed.c_str());
    if (r == owner_result::not_written) return stringreply(550, str::userfile_write_failed, 0, failed.c_str());
    kv_log(2, "sysop.log", "'%.23s' %s transferred %ldK to %.23s", uf.name, siteop ? "(siteop)" : "(non-siteop)",
           static_cast<long>(a.kb), target);
    std::string msg =
        notice(strprintf("%.23s %.23s gave you %ldK of credits", target, uf.name, static_cast<long>(a.kb)), a.words);
    send_notice(code, msg);
    stringreply(code, str::credits_given, 0, static_cast<long>(a.kb), target);
}
