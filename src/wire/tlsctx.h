// The three server contexts of the TLS layer (internal to tls*.cpp).
#pragma once
#include <openssl/ssl.h>

enum tls_ctx_kind { kTlsCtrl, kTlsData, kTlsDirlist };
SSL_CTX *tls_context(tls_ctx_kind kind);
void tls_free_contexts();
// The library's text for the last error, for log lines.
const char *tls_error_text();

// Settings from the configuration: certificate and key file, the three
// cipher lists, and `ftps` (implicit TLS).
void tls_set_config();
// Builds the control, transfer and listing contexts. 0 ok; 2 no certificate
// file; 1 a context could not be made; 3 the certificate or 4 the private
// key could not be loaded. The reason is in error.log.
int tls_init();
