// The loops that receive an upload: binary straight to the file or through
// a large buffer, and TYPE A with its line-end conversion. Like the send
// loops they answer commands on the control connection after each block.
#pragma once
#include <cstddef>
#include <cstdint>

// Receives the data connection into the open file: 0, -1 after a reply,
// -2 after an ABOR (answered by the out-of-band handler).
int receive_data(int sock, int file, int bufsize_mb);
// Decodes TYPE A network text: CR LF becomes LF, a lone CR stays. *cr
// carries a CR that ended the previous block; *bare_lf counts LFs that came
// without a CR. out needs room for n + 1 bytes; returns the bytes written.
size_t ascii_decode(const char *in, size_t n, char *out, bool *cr, uint64_t *bare_lf);
