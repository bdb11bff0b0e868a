// A deleted file gives back what its upload earned: one file, its kilobytes
// and an average share of the transfer time from the uploader's counters of
// the periods the upload fell in, and the credits at the ratio it was paid.
#pragma once
#include "accounts/userrec.h"
#include <string>

// PURPOSE: take a deleted (or overwritten) upload back from its owner's
//   statistics and credits; `answer` false sends no reply at all (failures
//   still go to error.log). A file left incomplete earned nothing and gives
//   nothing back. RETURNS: 1 when it sent the command's final reply.
int take_back_upload(const std::string& path, const struct stat& st, bool answer = true);
