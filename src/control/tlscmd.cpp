// The security commands AUTH, PBSZ and PROT.
#include "control/tlscmd.h"
#include "wire/tls.h"

#include "wire/reply.h"
#include "session/session.h"

#include <string>
#include <syslog.h>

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
        stringreply(504, 218, 0, w.c_str());
        return 0;
    }
    if (tls_on_ctrl || tls_active(0)) {
        stringreply(534, 214, 0);
        return 0;
    }
    stringreply(234, with_data ? 217 : 215, 0);
    if (tls_accept_ctrl(0) != 0) {
        stringreply(421, 216, 0);
        syslog(LOG_ERR, "Failed TLS negotiation on control channel, disconnected.");
        dologout(1);
    }
    tls_on_ctrl = 1;
    if (with_data) tls_on_data = 1;
    return with_data ? 2 : 1;
}

int tls_pbsz(unsigned long long size) {
    if (size == 0) {
        stringreply(200, 220, 0);
        return 0;
    }
    stringreply(504, 221, 0);
    return 1;
}

int tls_prot(const char *word) {
    std::string w = upper_word(word);
    if (w == "C") {
        stringreply(200, 223, 0);
        tls_on_data = 0;
        return 1;
    }
    if (w == "P") {
        stringreply(200, 224, 0);
        tls_on_data = 1;
        return 2;
    }
    stringreply(504, 225, 0, w.c_str());
    return 0;
}
