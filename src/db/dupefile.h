// The dupefile: appends, deletions in place and the occasional compaction,
// serialised across sessions by an fcntl write lock on the whole file.
#pragma once
#include <cstdint>

void delete_dupe(char *name, int verbose);
int add_dupe(char *path);
// Rewrites the dupefile with only the records inside the window; the
// previous file stays beside it with ".old" appended. add_dupe runs it now
// and then.
void compact_dupefile(int32_t cutoff);
// One line in the dupelog for a created directory.
void dupelog(const char *dirpath);
