// A deleted file gives back what its upload earned: one file, its kilobytes
// and an average share of the transfer time from the uploader's counters of
// the periods the upload fell in, and the credits at the ratio it was paid.
#pragma once
#include "accounts/userrec.h"

#include <string>
#include <sys/stat.h>
#include <vector>

// PURPOSE: take a deleted (or overwritten) upload back from its owner's
//   statistics and credits; `answer` false sends no reply at all (failures
//   still go to error.log). RETURNS: 1 when it sent the command's final reply.
int take_back_upload(const std::string& path, const struct stat& st, bool answer = true);

// A regular file that a move (RNTO) took from `from` to `to`.
struct moved_upload {
    std::string from, to;
    struct stat st;
};

// PURPOSE: whether uploads at the two paths are priced alike (stat and
//   credit section, nostats rule, creditcheck line), for every owner.
bool priced_alike(const std::string& a, const std::string& b);

// PURPOSE: moved uploads are priced where they now lie: their owners'
//   counters and credits move with them, so that a later DELE takes back
//   exactly what each holds. Failures go to error.log.
void reprice_moved_uploads(const std::vector<moved_upload>& moved);
