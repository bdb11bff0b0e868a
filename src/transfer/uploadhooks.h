// The site's upload hooks: `pre_check` before a new file is accepted,
// `post_check` after the transfer with the file's CRC-32.
#pragma once
#include <cstdint>
#include <string>

// The program of the first `pre_check`/`post_check` line that applies to the
// upload path; empty when none does.
std::string select_upload_hook(const char *keyword, const char *path);

// 0 allow, 1 refused (the 553 replies have been sent).
int run_pre_check(const char *path);
// The post_check program's exit status; 0 without a hook or when it cannot
// run; 127 when it was killed, or ended past its deadline (it judged
// nothing). show 1 relays its output as 226 continuation lines.
int check_file(const char *path, unsigned long crc, int show);
