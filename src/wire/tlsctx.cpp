// TLS settings, certificate lookup and the three server contexts (control
// connection, file transfers, directory listings).
#include "wire/tlsctx.h"

#include "process/config.h"
#include "process/globals.h"
#include "process/log.h"
#include "wire/tls.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <string>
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

constexpr char kCtrlContextId[] = "korvex-tls";

struct ctx_spec {
    const char *id;
    std::string tls_settings::*ciphers;
};
const ctx_spec kSpecs[] = {{kCtrlContextId, &tls_settings::cipher_list},
                           {"korvex-tls-data", &tls_settings::cipher_data_list},
                           {"korvex-tls-dirlist", &tls_settings::cipher_dir_list}};

// A session id a client offers on a data connection: the control session's.
SSL_SESSION *find_ctrl_session(SSL *, const unsigned char *id, int len, int *copy) {
    SSL_SESSION *ctrl = tls_ctrl_session();
    if (!ctrl) return nullptr;
    unsigned have = 0;
    const unsigned char *own = SSL_SESSION_get_id(ctrl, &have);
    if (len < 0 || static_cast<unsigned>(len) != have || memcmp(own, id, have) != 0) return nullptr;
    *copy = 1; // the library takes its own reference
    return ctrl;
}

// A data or listing context decrypts the tickets the control context
// issued and finds its session by id.
void share_ctrl_sessions(SSL_CTX *ctx) {
    unsigned char keys[80];
    if (SSL_CTX_get_tlsext_ticket_keys(contexts[kTlsCtrl], keys, sizeof keys) == 1)
        SSL_CTX_set_tlsext_ticket_keys(ctx, keys, sizeof keys);
    OPENSSL_cleanse(keys, sizeof keys);
    SSL_CTX_sess_set_get_cb(ctx, find_ctrl_session);
}

// Builds the context `kind` into contexts[kind]. The control context reads
// the certificate and key files; the others take the control context's
// certificate and key as loaded (after the change of root the files may be
// out of reach).
int init_ctx(tls_ctx_kind kind, const std::string &cert, const std::string &key) {
    const ctx_spec &spec = kSpecs[kind];
    SSL_CTX *ctrl = kind == kTlsCtrl ? nullptr : contexts[kTlsCtrl];
    ERR_clear_error();
    // The version-flexible method; OpenSSL 3 no longer speaks SSL 2 or 3.
    SSL_CTX *ctx = SSL_CTX_new(TLS_method());
    if (!ctx) {
        error_log("SSL_CTX_new() %s", tls_error_text());
        return 1;
    }
    contexts[kind] = ctx;
    // Clients often close data connections without close_notify; that is
    // the end of the data, not an error.
    SSL_CTX_set_options(ctx, SSL_OP_SINGLE_DH_USE | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
    SSL_CTX_set_session_id_context(ctx, reinterpret_cast<const unsigned char *>(spec.id),
                                   static_cast<unsigned>(strlen(spec.id)));
    if (ctrl ? SSL_CTX_use_certificate(ctx, SSL_CTX_get0_certificate(ctrl)) != 1
             : SSL_CTX_use_certificate_file(ctx, cert.c_str(), SSL_FILETYPE_PEM) != 1) {
        error_log("RSA SSL_CTX_use_certificate_file(%s) %s", ctrl ? spec.id : cert.c_str(),
               tls_error_text());
        return 3;
    }
    if (ctrl ? SSL_CTX_use_PrivateKey(ctx, SSL_CTX_get0_privatekey(ctrl)) != 1
             : SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
        // The client is told to look in error.log: say there what went wrong.
        error_log("RSA SSL_CTX_use_PrivateKey_file(%s) %s", ctrl ? spec.id : key.c_str(),
               tls_error_text());
        return 4;
    }
    // The library picks DH parameters that match the certificate's strength;
    // fixed 1024-bit groups are refused at the default security level.
    SSL_CTX_set_dh_auto(ctx, 1);
    const std::string &ciphers = settings.*spec.ciphers;
    if (ciphers.empty()) {
        error_log("NULL tls_cipher_list!");
    } else if (SSL_CTX_set_cipher_list(ctx, ciphers.c_str()) != 1) {
        error_log("SSL_CTX_set_cipher_list(%s) %s", ciphers.c_str(), tls_error_text());
    }
    if (ctrl) share_ctrl_sessions(ctx);
    if (kind == kTlsData) {
        // File transfers: the kernel encrypts where it offers kernel TLS
        // (the library asks for it at the handshake and goes on in user
        // space when refused), and records are read many at a time.
        SSL_CTX_set_options(ctx, SSL_OP_ENABLE_KTLS);
        SSL_CTX_set_read_ahead(ctx, 1);
        SSL_CTX_set_default_read_buffer_len(ctx, kTlsReadBytes);
    }
    return 0;
}

} // namespace

void tls_resume_as_ctrl(SSL *ssl) {
    SSL_set_session_id_context(ssl, reinterpret_cast<const unsigned char *>(kCtrlContextId),
                               sizeof kCtrlContextId - 1);
}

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
        // The operator needs the path that was tried and why it failed: a
        // mistyped name and a file root cannot read look alike otherwise.
        error_log("No certificate files found! %s: %s", settings.cert_file.c_str(),
                  settings.cert_file.empty() ? "no file named" : strerror(errno));
        return 2;
    }
    if (!find_file(settings.key_file, key)) key = cert;
    // Only the control context is built now: it proves the certificate and
    // key. The transfer and listing contexts follow at their first use, so
    // a session that never protects a data connection does not pay for them.
    return init_ctx(kTlsCtrl, cert, key);
}

SSL_CTX *tls_context(tls_ctx_kind kind) {
    if (!contexts[kind] && kind != kTlsCtrl && contexts[kTlsCtrl] && init_ctx(kind, "", "") != 0) {
        SSL_CTX_free(contexts[kind]);
        contexts[kind] = nullptr;
    }
    return contexts[kind];
}

void tls_free_contexts() {
    for (SSL_CTX *&ctx : contexts) {
        SSL_CTX_free(ctx);
        ctx = nullptr;
    }
    settings = tls_settings();
}
