// Text form of a group account file: the reader applies keyword lines to
// gf, the writer composes the four lines in a fixed order.
#pragma once
#include "accounts/grouprec.h"

#include <string>

extern group_rec gf; // the group record last loaded
// One tokenised line (keyword, then up to six values) applied to gf: SLOTS
// and SIMULT; other keywords are ignored.
void groupfile_parseval(char **words, int nwords);
// The whole account file text for a record, in the writer's order.
std::string format_groupfile(const group_rec &g);
// 0 with the file in gf, 1 on failure.
int load_groupfile(const char *name);
