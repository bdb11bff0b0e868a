// Password hashes: PBKDF2-HMAC-SHA1 in the site's 50-character form, checks
// of older crypt(3) forms with their conversion, and random seeding.
#include "accounts/password.h"

#include "accounts/passwd.h"
#include "process/log.h"
#include "process/signals.h"

#include <crypt.h>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

namespace {

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The lengths are compared first, then CRYPTO_memcmp, whose running time does not depend on where
// the texts differ.
bool same_text(const char *a, const char *b) {
    size_t la = strlen(a), lb = strlen(b);
    return la == lb && CRYPTO_memcmp(a, b, la) == 0;
}

} // namespace

int pw_encrypt(const char *password, char *out, const unsigned char *salt, bool *no_random) {
    unsigned char fresh[PW_SALT_LEN];
    // out is emptied first, so each failure below leaves an empty text.
    out[0] = 0;
    if (!salt) {
        if (RAND_bytes(fresh, sizeof fresh) != 1) {
            if (no_random) *no_random = true;
            return 0;
        }
        salt = fresh;
    }
    unsigned char key[20];
    if (PKCS5_PBKDF2_HMAC_SHA1(password, static_cast<int>(strlen(password)), salt, PW_SALT_LEN, 100,
                               sizeof key, key) != 1)
        return 0;
    // Eleven bytes hold "$", 8 hex digits, "$" and the terminator; each key byte then adds 2
    // digits, so 10 + 40 = 50 characters.
    int n = snprintf(out, 11, "$%02x%02x%02x%02x$", salt[0], salt[1], salt[2], salt[3]);
    for (unsigned char b : key) n += snprintf(out + n, 3, "%02x", b);
    return 1;
}

int pw_check(const char *user, const char *password, const char *stored, bool *no_random) {
    // A missing password or a missing or empty stored text never matches.
    if (!password || !stored || !*stored) return 1;
    // A length of 50 marks the site form, and its salt is read back from the 8 hex digits after
    // the first character; the '$' signs are not checked here, but the full-text comparison
    // rejects a stored text whose signs differ.
    if (strlen(stored) == PW_HASH_LEN) {
        unsigned char salt[PW_SALT_LEN];
        for (int i = 0; i < PW_SALT_LEN; ++i) {
            int hi = hexval(stored[1 + 2 * i]), lo = hexval(stored[2 + 2 * i]);
            if (hi < 0 || lo < 0) return 1;
            salt[i] = static_cast<unsigned char>(hi * 16 + lo);
        }
        char computed[PW_HASH_LEN + 1];
        if (!pw_encrypt(password, computed, salt)) return 1;
        return same_text(computed, stored) ? 0 : 1;
    }
    struct crypt_data cd;
    // crypt_r needs its data zeroed before first use.
    memset(&cd, 0, sizeof cd);
    const char *c = crypt_r(password, stored, &cd);
    // libcrypt reports failure as NULL or as a text starting with "*".
    if (!c || c[0] == '*' || !same_text(c, stored)) return 1;
    char hash[PW_HASH_LEN + 1];
    // The match stands even when the conversion fails; the new hash gets a freshly drawn salt.
    if (pw_encrypt(password, hash, nullptr, no_random)) pw_autoconvert(user, hash);
    return 0;
}

void pw_autoconvert(const char *user, const char *hash) {
    // The array is indexed by the step that pw_edit_begin reports as failed, 1 to 3.
    static const char *const failures[] = {
        "", "AutoPassConverter: Lock on password file failed.",
        "AutoPassConverter: Failed to open password file.", "AutoPassConverter: User Unknown.",
    };
    root_section root;
    int err = 0;
    const pw_entry *e = pw_edit_begin(user, &err);
    if (!e) {
        error_log("%s", failures[err]);
        return;
    }
    // The entry returned is const, so the change goes into a copy, which the commit writes.
    pw_entry changed = *e;
    changed.pw_passwd = hash;
    if (!pw_edit_commit(&changed)) error_log("AutoPassConverter: Failed to update password entry.");
}

int seed_PRNG() {
    // A generator that is already seeded gets nothing more.
    if (RAND_status() == 1) return 0;
    struct {
        uint32_t now;
        uint32_t pid;
        unsigned char scratch[1024];
    } seed{};
    seed.now = static_cast<uint32_t>(time(nullptr));
    seed.pid = static_cast<uint32_t>(getpid());
    RAND_seed(&seed, sizeof seed);
    return RAND_status() == 1 ? 0 : 2;
}
