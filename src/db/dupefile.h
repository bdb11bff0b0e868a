// The dupefile: appends, deletions in place and the occasional compaction,
// serialised across sessions by lock files only root can open
// (process/lockfile.h); tools that write the file take the same locks.
#pragma once
#include "db/records.h"

#include <cstdint>
#include <string>
#include <vector>

// Removes the name's records inside the window: with glob the name's last
// component is a pattern (SITE UNDUPE), else it stands for itself. False when
// dupe handling is off or the name's type is ignored; *removed (may be null)
// gets the removed names in file order.
bool undupe(const char *name, bool glob, std::vector<std::string> *removed);
int add_dupe(char *path);
// add_dupe for an upload that passed the dupe check: the check is made again
// under the dupefile lock, so that of uploads of one name at once only the
// first adds its record. 1 added, 0 nothing to add, -1 a dupe after all
// (*hit the record that got there first).
int claim_dupe(const char *path, dupefile_rec *hit);
// Rewrites the dupefile with only the records inside the window; the
// previous file stays beside it with ".old" appended. add_dupe runs it now
// and then.
void compact_dupefile(uint32_t cutoff);
// One line in the dupelog for a created directory.
void dupelog(const char *dirpath);
