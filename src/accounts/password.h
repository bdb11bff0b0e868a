// Password hashes of the site passwd file and the rules for new passwords.
//
// Hash text (50 characters): "$", 4 salt bytes as 8 lowercase hex digits,
// "$", 20 key bytes of PBKDF2-HMAC-SHA1 (100 iterations) as 40 hex digits.
// The parameters are part of the stored format.
#pragma once
#include <string>

struct acl_entry;

#define PW_HASH_LEN 50
#define PW_SALT_LEN 4
#define PW_MAX_LEN 20  // longer new passwords are cut
#define MAX_ERRMSGS 20

// Writes the hash text and a terminator into out (at least 51 bytes). With
// salt NULL a fresh salt is drawn; when the random generator cannot give one
// *no_random is set (the caller answers 503 "error getting rand bytes"), out
// is emptied and the result is 0 (a hash with a guessable salt is never made).
int pw_encrypt(const char *password, char *out, const unsigned char *salt, bool *no_random = nullptr);
// 0 when the password matches the stored text, 1 when not. A match against
// an older crypt(3) form converts the entry to the hash above; *no_random is
// set when that conversion found no random salt.
int pw_check(const char *user, const char *password, const char *stored, bool *no_random = nullptr);
void pw_autoconvert(const char *user, const char *hash);
// 0 when the generator is seeded, 2 when it still lacks entropy.
int seed_PRNG();

