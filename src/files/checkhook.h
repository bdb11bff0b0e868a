// The site's checks before a directory is made (pre_dir_check) or something
// is removed (pre_del_check): a program chosen by a path pattern decides by
// its exit status, and its output reaches the client as reply lines.
#pragma once
#include <string>

// PURPOSE: run the first matching pre_dir_check / pre_del_check hook for
//   `path` (name and parent as its arguments), relaying its output lines.
// RETURNS: 0 when no hook applies or it allows; otherwise the exit status
//   that refused (2 a refusal, anything else a failure), after which the
//   caller sends its closing reply. -2 when the hook could not be started
//   (already answered).
int run_check_hook(const char *key, const std::string& path);
