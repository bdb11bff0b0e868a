/*
 * Checks update_owners, which locks two accounts, passes both records to a callback that changes
 * them, and writes both or neither. The result is written, not_locked or not_written, and the
 * failed string names the account that stopped it. SetUp gives anna 100 credits and bob 0 in one
 * stat section. The tests read the balances back from disk afterwards and check which lock files
 * remain.
 */
#include "accounts/owner.h"

#include "accounts/userlock.h"
#include "temp_site.h"

#include <unistd.h>

namespace {

class Owner : public TempSite {
protected:
    void SetUp() override {
        TempSite::SetUp();
        config("stat_section DEFAULT /*\n");
        put("users/anna", "USER anna\nCREDITS 100\n");
        put("users/bob", "USER bob\nCREDITS 0\n");
    }
    int64_t credits(const char *name) {
        // Reloads the file into ug, so the check sees what was written rather than what was held
        // in memory.
        EXPECT_EQ(load_userfile(name), 0);
        return ug.sections[0].credits;
    }
    auto gift(int64_t kb) {
        // Moves kb from the first record to the second; a negative kb moves credits the other way.
        return [kb](user_rec &from, user_rec &to) {
            from.sections[0].credits -= kb;
            to.sections[0].credits += kb;
            return true;
        };
    }
};

TEST_F(Owner, TwoAccountsChangeInOneUpdate) {
    std::string failed;
    // Worked: bob 0 - (-40) = 40 and anna 100 + (-40) = 60.
    EXPECT_EQ(update_owners("bob", "anna", gift(-40), &failed), owner_result::written);
    EXPECT_EQ(credits("anna"), 60);
    EXPECT_EQ(credits("bob"), 40);
    // One account named twice is one record.
    EXPECT_EQ(update_owners("anna", "anna", gift(7), &failed), owner_result::written);
    EXPECT_EQ(credits("anna"), 60);
    EXPECT_FALSE(exists("users/anna.lock") || exists("users/bob.lock"));
    // Without an account file nothing changes, and that is no success,
    // whether the name stands once or twice.
    EXPECT_EQ(update_owners("ghost", "ghost", gift(7), &failed), owner_result::not_locked);
    EXPECT_EQ(failed, "ghost");
    EXPECT_EQ(update_owners("anna", "ghost", gift(7), &failed), owner_result::not_locked);
    EXPECT_EQ(credits("anna"), 60);
}

TEST_F(Owner, TheFirstIsPutBackWhenTheSecondCannotBeWritten) {
    std::string failed;
    std::string other = std::to_string(getppid());
    // The callback swaps bob's lock for one held by the live parent process. anna's change must
    // then be undone and her lock released, and the foreign lock must be left where it is.
    auto r = update_owners("anna", "bob",
                           [&](user_rec &from, user_rec &to) {
                               from.sections[0].credits -= 30;
                               to.sections[0].credits += 30;
                               // bob's lock taken from us: his write is refused.
                               unlink((dir + "/users/bob.lock").c_str());
                               put("users/bob.lock", other);
                               return true;
                           },
                           &failed);
    EXPECT_EQ(r, owner_result::not_written);
    EXPECT_EQ(failed, "bob");
    EXPECT_EQ(credits("anna"), 100);
    EXPECT_EQ(credits("bob"), 0);
    EXPECT_FALSE(exists("users/anna.lock"));
    EXPECT_EQ(get("users/bob.lock"), other); // not ours to remove
    // A busy lock changes nothing and names the account.
    EXPECT_EQ(update_owners("anna", "bob", gift(5), &failed), owner_result::not_locked);
    EXPECT_EQ(failed, "bob");
    EXPECT_EQ(credits("anna"), 100);
    EXPECT_FALSE(exists("users/anna.lock"));
}

} // namespace
