// TLS settings, certificate lookup and the three server contexts (control
// connection, file transfers, directory listings).
#include "wire/tls.h"
#include "wire/tlsctx.h"

#include "process/config.h"
#include "process/globals.h"
#include "process/log.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <unistd.h>

namespace {

struct tls_settings {
    std::string cert_file, key_file;
    std::string cipher_list, cipher_data_list, cipher_dir_list;
};
tls_settings settings;
SSL_CTX *contexts[3];

constexpr size_t kMaxCertPath = 255;

bool readable(const std::string &path) { return access(path.c_str(), R_OK) == 0; }

// A name with a "/" is taken as given; a bare name is tried in the current
// directory, then in the library's certificate and private-key directories.
bool find_file(const std::string &name, std::string &found) {
    if (name.empty()) return false;
    if (name.find('/') != std::string::npos) {
        if (!readable(name)) return false;
        found = name;
        return true;
    }
    if (readable(name)) {
        found = name;
        return true;
    }
    const char *certdir = getenv(X509_get_default_cert_dir_env());
    const char *dirs[] = {certdir && *certdir ? certdir : X509_get_default_cert_dir(),
                          X509_get_default_private_dir()};
    for (const char *dir : dirs) {
        std::string path = std::string(dir) + "/" + name;
        if (path.size() <= kMaxCertPath && readable(path)) {
            found = path;
            return true;
        }
    }
    return false;
}

int init_ctx(const char *id, SSL_CTX **out, const std::string &ciphers, const std::string &cert,
             const std::string &key) {
    ERR_clear_error();
    // The version-flexible method; OpenSSL 3 no longer speaks SSL 2 or 3.
    SSL_CTX *ctx = SSL_CTX_new(TLS_method());
    if (!ctx) {
        kv_log(2, "error.log", "SSL_CTX_new() %s", tls_error_text());
        return 1;
    }
    *out = ctx;
    // Clients often close data connections without close_notify; that is
    // the end of the data, not an error.
    SSL_CTX_set_options(ctx, SSL_OP_SINGLE_DH_USE | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
    SSL_CTX_set_session_id_context(ctx, reinterpret_cast<const unsigned char *>(id),
                                   static_cast<unsigned>(strlen(id)));
    if (SSL_CTX_use_certificate_file(ctx, cert.c_str(), SSL_FILETYPE_PEM) != 1) {
        kv_log(2, "error.log", "RSA SSL_CTX_use_certificate_file(%s) %s", cert.c_str(), tls_error_text());
        return 3;
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
        // The client is told to look in error.log: say there what went wrong.
        kv_log(2, "error.log", "RSA SSL_CTX_use_PrivateKey_file(%s) %s", key.c_str(), tls_error_text());
        return 4;
    }
    // The library picks DH parameters that match the certificate's strength;
    // fixed 1024-bit groups are refused at the default security level.
    SSL_CTX_set_dh_auto(ctx, 1);
    if (ciphers.empty()) {
        kv_log(2, "error.log", "NULL tls_cipher_list!");
    } else if (SSL_CTX_set_cipher_list(ctx, ciphers.c_str()) != 1) {
        kv_log(2, "error.log", "SSL_CTX_set_cipher_list(%s) %s", ciphers.c_str(), tls_error_text());
    }
    return 0;
}

} // namespace

const char *tls_error_text() {
    unsigned long e = ERR_get_error();
    static char text[256];
    if (e == 0) return "(no error text)";
    ERR_error_string_n(e, text, sizeof text);
    return text;
}

void tls_set_config() {
    settings.cert_file = acl_value("RSA_CERT_FILE");
    if (settings.cert_file.empty()) settings.cert_file = acl_value("DSA_CERT_FILE", KV_DEFAULT_ROOT "/ftpd.pem");
    settings.key_file.clear();
    settings.cipher_list = acl_value("CIPHERS_FOR_CTRL", "HIGH:MEDIUM");
    settings.cipher_data_list = acl_value("CIPHERS_FOR_DATA", "MEDIUM:HIGH:LOW");
    settings.cipher_dir_list = acl_value("CIPHERS_FOR_DIR", "MEDIUM:HIGH:LOW");
    ftps = static_cast<int>(get_from_acl_numeric("TLS_FTPS", 0));
}

int tls_init() {
    std::string cert, key;
    if (!find_file(settings.cert_file, cert)) {
        kv_log(2, "error.log", "No certificate files found!");
        return 2;
    }
    if (!find_file(settings.key_file, key)) key = cert;
    struct {
        const char *id;
        tls_ctx_kind kind;
        const std::string &ciphers;
    } const order[] = {{"korvex-tls", kTlsCtrl, settings.cipher_list},
                       {"korvex-tls-data", kTlsData, settings.cipher_data_list},
                       {"korvex-tls-dirlist", kTlsDirlist, settings.cipher_dir_list}};
    for (const auto &o : order) {
        int r = init_ctx(o.id, &contexts[o.kind], o.ciphers, cert, key);
        if (r != 0) return r;
    }
    return 0;
}

SSL_CTX *tls_context(tls_ctx_kind kind) { return contexts[kind]; }

void tls_free_contexts() {
    for (SSL_CTX *&ctx : contexts) {
        SSL_CTX_free(ctx);
        ctx = nullptr;
    }
    settings = tls_settings();
}
