// Uploads (STOR, APPE): the checks before the transfer, the receive loops,
// and the post-upload step that keeps or removes the file and pays for it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

#include "process/globals.h"

extern char dirpath[KV_PATH_MAX]; // directory of the file being uploaded
extern int added_dupe;            // this upload added a dupefile record
extern int ul_this_call;
extern uint64_t ulbytes_this_call;

// The STOR ("w") and APPE ("a") handler: 1 when refused before the
// transfer, else 0.
int store(const char *name, const char *mode);
// Receives the data connection into the open file: 0, -1 after a reply,
// -2 after an ABOR (answered by the out-of-band handler).
int receive_data(int sock, int file, int bufsize_mb);
// The post-upload step: the post_check hook decides whether the file stays
// and earns credits. keep_on_error 0 from an ABOR or the session end.
void testfile(int keep_on_error);
// Removes the dupefile record this upload added, if it added one.
void drop_added_dupe();

// --- pure helpers (unit tested) -------------------------------------------

// Decodes TYPE A network text: CR LF becomes LF, a lone CR stays. *cr
// carries a CR that ended the previous block; *bare_lf counts LFs that came
// without a CR. out needs room for n + 1 bytes; returns the bytes written.
size_t ascii_decode(const char *in, size_t n, char *out, bool *cr, uint64_t *bare_lf);
// Credits in KB that an upload of `bytes` earns at `ratio`: ratio * bytes /
// 1024, held inside the range of the credit field.
int64_t upload_credit_kb(int ratio, uint64_t bytes);
// credits + kb, held inside the range of the credit field.
int64_t add_credits(int64_t credits, int64_t kb);
// The receive buffer in MB from the ul_buffered_force value (null: no line).
int upload_buffer_mb(const char *value);
// Permissions of a file being uploaded from the dl_incomplete value.
mode_t incomplete_mode(const char *value);
