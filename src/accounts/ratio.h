// The ratio an upload is paid at (and a deletion takes back at).
#pragma once

struct user_rec;
struct acl_entry;

// PURPOSE: the ratio an upload to `path` is paid at: section s's ratio (-1:
//   section 0's), replaced by the first `creditcheck` line that matches for u.
//   *decider is the section whose own ratio of 0 (a leech) pays nothing.
int paid_ratio(const user_rec& u, int s, const char *path, int *decider);

// PURPOSE: the `creditcheck` line that replaces the ratio of u's uploads to
//   `path` (its rights tested for u), or null when none does.
const acl_entry *creditcheck_for(const user_rec& u, const char *path);
