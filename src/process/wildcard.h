// The two wildcard matchers: `compare` for the path patterns of the
// configuration, `match` for shell-style file-name globs.
#pragma once

int compare(const char *pattern, const char *text, int case_sensitive);
int comparedir(const char *pattern, const char *dir, int case_sensitive);
int statsection_match(const char *patterns, const char *path);
int match(const char *name, const char *pattern);
// 1 when every name that `inner` admits under match is admitted by `outer`
// too; 0 when not, or when that cannot be told cheaply (callers keep both).
int glob_covers(const char *outer, const char *inner);
