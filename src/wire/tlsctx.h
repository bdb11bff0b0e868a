// The three server contexts of the TLS layer (internal to tls*.cpp).
#pragma once
#include <openssl/ssl.h>

enum tls_ctx_kind { kTlsCtrl, kTlsData, kTlsDirlist };
// The context of that kind; the transfer and listing contexts are built at
// their first use from the control context's certificate and key (null when
// that fails, with the reason in error.log).
SSL_CTX *tls_context(tls_ctx_kind kind);
void tls_free_contexts();
// The library's text for the last error, for log lines.
const char *tls_error_text();

// Settings from the configuration: certificate and key file, the three
// cipher lists, and `ftps` (implicit TLS).
void tls_set_config();
// Finds the certificate and key and builds the control context, which
// proves them. 0 ok; 2 no certificate file; 1 a context could not be made;
// 3 the certificate or 4 the private key could not be loaded. The reason is
// in error.log.
int tls_init();
// Lets a data connection in the server role resume the control
// connection's session, as clients offer it: the same session id context,
// the control context's ticket keys (shared at tls_init) and, for session
// ids, a look-up of the control session.
void tls_resume_as_ctrl(SSL *ssl);
