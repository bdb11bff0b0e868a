// The three server contexts of the TLS layer (internal to tls*.cpp).
#pragma once
#include <openssl/ssl.h>

enum tls_ctx_kind { kTlsCtrl, kTlsData, kTlsDirlist };
SSL_CTX *tls_context(tls_ctx_kind kind);
void tls_free_contexts();
// The library's text for the last error, for log lines.
const char *tls_error_text();
