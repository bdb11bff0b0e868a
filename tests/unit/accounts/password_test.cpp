/*
 * Tests hashing, checking and changing passwords on a temporary site whose passwd file holds one
 * account per stored form: two older crypt strings and the 50-character salted hash. Each test
 * starts as session user "boss" with flags "1". pw_check matches a password against a stored
 * string. When it succeeds on an older form, it rewrites that passwd entry in the new form.
 * userpass changes a password from an argument line, and its replies are captured and split into
 * lines.
 */
#include "accounts/passwd.h"
#include "accounts/password.h"
#include "capture.h"
#include "reply_numbers.h"
#include "temp_site.h"
#include "accounts/pwreader.h"
#include "admin/passrules.h"
#include "admin/site_passwd.h"

namespace {

// PBKDF2-HMAC-SHA1("secret", salt 01 02 03 04, 100 rounds), computed with
// Python's hashlib.
const char *const secret_hash = "$01020304$d631702386055e6797948aa58b4551b2ba70492a";
// Both older forms hold the password "oldpass", which the conversion test relies on.
const char *const des_oldpass = "abwmCmqhzlB0s";
const char *const sha512_oldpass =
    "$6$saltsalt$cgxh3X/4sAN85ktPCUdzm7OK6mYoJIuXt4izBYRFadr7eOut4XkjdVvJj2y2cObFeVsmf6bBNcNiD4gpnOBDA.";

class Password : public TempSite {
protected:
    void SetUp() override {
        TempSite::SetUp();
        put("passwd", std::string("# accounts\n") + "des:" + des_oldpass + ":101:100::/:/bin/false\n" +
                          "sha:" + sha512_oldpass + ":102:100::/:/bin/false\n" + "anna:" + secret_hash +
                          ":103:100::/:/bin/false\n");
        put("users/anna", "USER anna\nGROUP users 0\n");
        put("users/des", "USER des\nGROUP users 0\n");
        set_field(uf.name, "boss");
        set_field(uf.flags, "1");
    }
    void TearDown() override {
        endpwent();
        TempSite::TearDown();
    }
    std::string stored(const char *user) {
        pw_entry *e = getpwnam(user);
        return e ? e->pw_passwd : "";
    }
    // Copies args into a writable buffer for userpass. The inner block ends the capture before the
    // text is split, and each reply line starts with the 200 passed in.
    std::vector<std::string> run(int flag, const char *args, int expect) {
        std::string text = args;
        std::string out;
        {
            reply_capture cap;
            EXPECT_EQ(userpass(200, flag, text.data()), expect) << args;
            out = cap.text();
        }
        return reply_lines(out);
    }
};

// A fixed salt must reproduce the Python vector. With a null salt pw_encrypt picks its own, so
// only the form is checked: "$", 8 hex salt characters, "$" and 40 hex digest characters, 50 in
// all.
TEST(PasswordHash, KnownVectorAndForm) {
    const unsigned char salt[4] = {1, 2, 3, 4};
    char out[PW_HASH_LEN + 1];
    ASSERT_EQ(pw_encrypt("secret", out, salt), 1);
    EXPECT_STREQ(out, secret_hash);
    ASSERT_EQ(pw_encrypt("secret", out, nullptr), 1);
    EXPECT_EQ(strlen(out), 50u);
    EXPECT_EQ(out[0], '$');
    EXPECT_EQ(out[9], '$');
    EXPECT_EQ(strspn(out + 10, "0123456789abcdef"), 40u);
    EXPECT_EQ(seed_PRNG(), 0);
}

// 0 means a match. An empty or "*" stored string matches nothing, not even an empty password.
TEST_F(Password, CheckNewForm) {
    EXPECT_EQ(pw_check("anna", "secret", secret_hash), 0);
    EXPECT_EQ(pw_check("anna", "Secret", secret_hash), 1);
    EXPECT_EQ(pw_check("anna", "", secret_hash), 1);
    EXPECT_EQ(pw_check("anna", "secret", ""), 1);
    EXPECT_EQ(pw_check("anna", "secret", "*"), 1);
    EXPECT_EQ(pw_check("anna", "", ""), 1);
    // One character more or less: not the hash form, so crypt(3) decides.
    std::string h = secret_hash;
    EXPECT_EQ(pw_check("anna", "secret", (h + "0").c_str()), 1);
    EXPECT_EQ(pw_check("anna", "secret", h.substr(0, 49).c_str()), 1);
    EXPECT_EQ(pw_check("anna", "secret", "$zzzzzzzz$d631702386055e6797948aa58b4551b2ba70492a"), 1);
}

// A wrong password leaves the entry as it was. The right one stores the 50-character form, which
// then verifies too, while the file keeps its comment line and loses its lock file.
TEST_F(Password, OlderCryptFormsVerifyAndAreConverted) {
    for (const char *user : {"des", "sha"}) {
        std::string old = stored(user);
        EXPECT_EQ(pw_check(user, "wrong", old.c_str()), 1) << user;
        EXPECT_EQ(stored(user), old);
        EXPECT_EQ(pw_check(user, "oldpass", old.c_str()), 0) << user;
        std::string now = stored(user);
        ASSERT_EQ(now.size(), 50u) << user;
        EXPECT_EQ(pw_check(user, "oldpass", now.c_str()), 0) << user;
    }
    EXPECT_EQ(get("passwd").rfind("# accounts\n", 0), 0u);
    EXPECT_FALSE(exists("passwd.lock"));
}

// In a pattern, A, a and 1 each demand a capital, a lowercase letter and a digit, "." only adds to
// the length, and other signs demand an other. The pattern's length is demanded too, so "Xy9z"
// fails with 4 characters against 5.
TEST(PasswordRules, SecurePassText) {
    acl_entry line{};
    char pattern[] = "Aa1..";
    line.arg[0] = pattern;
    EXPECT_EQ(secure_pass("Xy9zz", &line), "");
    EXPECT_EQ(secure_pass("Xy9z", &line),
              "1 capital letter, 1 lowercase letter, 1 digit, 0 others, 5 length.");
    EXPECT_EQ(secure_pass("xy9zzzz", &line),
              "1 capital letter, 1 lowercase letter, 1 digit, 0 others, 5 length.");
    EXPECT_EQ(secure_pass("anything", nullptr), "");
    char pattern2[] = "AA#!";
    line.arg[0] = pattern2;
    EXPECT_EQ(secure_pass("AB..", &line), ""); // "." counts as an other in a password
    EXPECT_EQ(secure_pass("xx", &line), "2 capital letters, 0 lowercase letters, 0 digits, 2 others, 4 length.");
}

// Rules apply by their last token: 1 matches flags "1", "*" matches everyone and "-other" the user
// named other. Any applying rule that passes is enough. errmsgs holds one text per config line,
// empty where the rule does not apply.
TEST_F(Password, RulesThatApply) {
    config("secure_pass Aa1.. 1\nsecure_pass aaaaaaaa *\nsecure_pass AAAAAAAAAA -other\n");
    EXPECT_EQ(pass_rules_ok("Xy9zz"), 1);
    EXPECT_EQ(pass_rules_ok("abcdefgh"), 1);
    EXPECT_EQ(pass_rules_ok("abc"), 0);
    EXPECT_NE(errmsgs[0].find("5 length."), std::string::npos);
    EXPECT_NE(errmsgs[1].find("8 length."), std::string::npos);
    EXPECT_EQ(errmsgs[2], "");
    set_field(uf.name, "other");
    set_field(uf.flags, "3");
    config("secure_pass AAAAAAAAAA 1\n");
    EXPECT_EQ(pass_rules_ok("x"), 1); // no rule applies to this user
}

// Replies seen: 100 and 54 for a change, 242 for a siteop storing "*", and 101 followed by each
// failed rule joined by " OR ". Also 240 without arguments, 241 without a password, 370 for an
// unknown user and 99 for a user file with no passwd entry.
TEST_F(Password, ChpassAndPasswd) {
    config("secure_pass Aa1.. *\n");
    // Cut to 20 characters, hashed.
    EXPECT_EQ(run(1, "anna Abcdefghij1234567890XYZ", 0), (std::vector<std::string>{"200-100", "200-54"}));
    EXPECT_EQ(pw_check("anna", "Abcdefghij1234567890", stored("anna").c_str()), 0);
    // A siteop may store "*" as it is, without the rules.
    EXPECT_EQ(run(1, "anna *", 0), (std::vector<std::string>{"200-242", "200-54"}));
    EXPECT_EQ(stored("anna"), "*");
    // Everybody else has "*" judged by the rules and hashed.
    set_field(uf.flags, "3");
    EXPECT_EQ(run(1, "anna *", 1),
              (std::vector<std::string>{"200-101", "200- 1 capital letter, 1 lowercase letter, 1 digit, 0 others, 5 length."}));
    config("secure_pass Aa1.. *\nsecure_pass 1111 *\n");
    EXPECT_EQ(run(1, "anna abc", 1),
              (std::vector<std::string>{"200-101", "200- 1 capital letter, 1 lowercase letter, 1 digit, 0 others, 5 length.",
                                        "200- OR 0 capital letters, 0 lowercase letters, 4 digits, 0 others, 4 length."}));
    cleanup_acl();
    EXPECT_EQ(run(0, "anna *", 0), std::vector<std::string>{"200-54"});
    EXPECT_EQ(stored("anna").size(), 50u);

    EXPECT_EQ(run(1, "", 1), std::vector<std::string>{"200-240"});
    EXPECT_EQ(run(1, "anna", 1), std::vector<std::string>{"200-241"});
    EXPECT_EQ(run(1, "ghost pw", 1), std::vector<std::string>{"200-370"});
    put("users/ghost", "USER ghost\n");
    EXPECT_EQ(run(1, "ghost pw", 1), std::vector<std::string>{"200-99"});
}

// A group admin may change only an account in a group they administer. anna's user file names
// "users", so administering "staff" alone gets 308.
TEST_F(Password, GroupAdminsChangeOnlyTheirUsers) {
    set_field(uf.flags, "2");
    set_field(uf.groups[0], "staff");
    uf.gadmin[0] = 1;
    EXPECT_EQ(run(1, "anna newpass", 1), std::vector<std::string>{"200-308"});
    set_field(uf.groups[1], "users");
    uf.gadmin[1] = 1;
    EXPECT_EQ(run(1, "anna newpass", 0), std::vector<std::string>{"200-54"});
}

// A directory at the passwd+ path makes the rewrite fail with 96, leaving the file's bytes
// unchanged and no lock file behind.
TEST_F(Password, AFailedRewriteIsNeverReportedAsChanged) {
    mkdir((dir + "/passwd+").c_str(), 0755);
    std::string before = get("passwd");
    EXPECT_EQ(run(1, "anna newpass", 1), std::vector<std::string>{"200-96"});
    EXPECT_EQ(get("passwd"), before);
    EXPECT_FALSE(exists("passwd.lock"));
}

} // namespace
