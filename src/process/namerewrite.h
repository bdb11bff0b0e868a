// The site's name rules: `file_names` and `dir_names` lines rewrite the
// last component of new file and directory names.
#pragma once

// PURPOSE: rewrite the last component of path in place by the first line of
//   key ("file_names" or "dir_names"): CAPFLAG, CASE, then items "xy"
//   (x becomes y), "xNULL" (x is deleted) or "x" (the name ends at x).
// PARAMETERS: path, a NUL-terminated buffer that the rewrite never grows.
// A rewrite that would put a '/' into the name, or leave it empty, "." or
// "..", is not applied: a rule must never turn a name into a path.
void change_file_name(const char *key, char *path);
