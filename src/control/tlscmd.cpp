// The security commands AUTH, PBSZ and PROT.
#include "control/tlscmd.h"

#include "process/strnames.h"
#include "session/session.h"
#include "wire/reply.h"
#include "wire/tls.h"

#include <string>
#include <syslog.h>

// Handles AUTH, PBSZ and PROT, setting the session's TLS flags for the control and data channels.
// AUTH and PROT return 0 on refusal, 1 when the data channel stays clear and 2 when it is
// protected, while PBSZ returns 0 on success and 1 on refusal.
static std::string upper_word(const char *word) {
    std::string w = word ? word : "";
    for (char &c : w)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return w;
}

int tls_auth(const char *word) {
    std::string w = upper_word(word);
    bool with_data;
    if (w == "TLS" || w == "TLS-C") {
        with_data = false;
    } else if (w == "SSL" || w == "TLS-S") {
        with_data = true;
    } else {
        stringreply(504, str::auth_unsupported, 0, w.c_str());
        return 0;
    }
    // A second AUTH is refused when either the flag or the live connection shows TLS already
    // running.
    if (tls_on_ctrl || tls_active(0)) {
        stringreply(534, str::tls_already_on, 0);
        return 0;
    }
    // The 234 is sent in clear before the handshake starts, since the client only begins its
    // handshake after reading it.
    stringreply(234, with_data ? str::auth_ssl_ok : str::auth_tls_ok, 0);
    if (tls_accept_ctrl(0) != 0) {
        stringreply(421, str::tls_failed, 0);
        syslog(LOG_ERR, "Failed TLS negotiation on control channel, disconnected.");
        dologout(logout_failed);
    }
    tls_on_ctrl = 1;
    if (with_data) tls_on_data = 1;
    return with_data ? 2 : 1;
}

int tls_pbsz(unsigned long long size) {
    // Only a size of 0 is accepted.
    if (size == 0) {
        stringreply(200, str::pbsz_ok, 0);
        return 0;
    }
    stringreply(504, str::pbsz_zero_only, 0);
    return 1;
}

int tls_prot(const char *word) {
    std::string w = upper_word(word);
    if (w == "C") {
        stringreply(200, str::prot_clear, 0);
        tls_on_data = 0;
        return 1;
    }
    if (w == "P") {
        stringreply(200, str::prot_private, 0);
        tls_on_data = 1;
        return 2;
    }
    stringreply(504, str::prot_unsupported, 0, w.c_str());
    return 0;
}
