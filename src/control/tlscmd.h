// The security commands AUTH, PBSZ and PROT.
#pragma once

// The AUTH, PBSZ and PROT commands. Each sends its replies. tls_auth and
// tls_prot return the session's new TLS mark for the online table (1 control
// only, 2 control and data), or 0 when the command was refused and nothing
// changed. A failed AUTH handshake ends the session (421). tls_pbsz returns
// the command result (0 accepted, 1 refused).
int tls_auth(const char *word);
int tls_pbsz(unsigned long long size);
int tls_prot(const char *word);
