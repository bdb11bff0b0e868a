// What the site's passwd and group files share: the link(2) lock beside the
// file and the rewrite through a backup "<file>-" and a new "<file>+".
#pragma once
#include <cstdio>
#include <string>
#include <string_view>

// Splits a line at ":" into at most n fields (f[0..n-1]); text after the
// n-th separator is ignored. Returns the separators seen (at most n).
int split_fields(std::string_view line, std::string *f, int n);

// Takes "<path>.lock" through the link partner "<path>.<pid>". 1 taken; 0
// with errno (EEXIST a live holder, EINVAL an unreadable lock). A lock whose
// holder is gone is broken.
int link_lock(const std::string &path);
// Removes "<path>.lock" when it names this process; 1 when removed.
int link_unlock(const std::string &path);
// Copies the open file `current` to "<path>-", writes text to "<path>+" and
// renames it over path, both with the current file's owner and mode. Runs as
// root. 1 done; 0 when the file keeps its old content.
int rewrite_with_backup(const std::string &path, FILE *current, const std::string &text);
