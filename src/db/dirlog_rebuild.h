// Maintenance of the whole directory log: read every record into a list kept
// in time order, replace or add records by directory name, measure a
// directory tree, and write the list back in one piece. The daemon itself
// never calls these; a rebuild run drives them.
#pragma once
#include "db/records.h"

#include <cstdint>
#include <memory>

struct dirlog_node {
    std::unique_ptr<dirlog_rec> rec;
    dirlog_node *next = nullptr;
    dirlog_node *prev = nullptr;
};

// Head and tail of the list; ascending record time.
struct dirlog_list {
    dirlog_node *head = nullptr;
    dirlog_node *tail = nullptr;
    dirlog_list() = default;
    dirlog_list(const dirlog_list&) = delete;
    dirlog_list& operator=(const dirlog_list&) = delete;
    ~dirlog_list();
};

// Every record of the dirlog appended to the list in time order. 0 also when
// there is no dirlog; 1 on a read error or when memory runs out.
int read_dirlog(dirlog_list& list);
// Inserts a copy before the first record of the same or a later time.
// 0, or 1 when memory runs out.
int storelog(const dirlog_rec& record, dirlog_list& list);
// Overwrites the record of the same directory name in place, or inserts a
// copy. 0, or 1 when memory runs out.
int update_log(const dirlog_rec& record, dirlog_list& list);
void dup_log(dirlog_rec *to, const dirlog_rec *from);
// Adds the regular files below path, recursively, to files and bytes.
// Links are neither counted nor followed; ".message" files are skipped.
void get_dir_size(const char *path, int *files, uint64_t *bytes);
// Replaces the dirlog with the list through "<dirlog>.lock" and rename(2),
// keeping the dirlog's mode. 0 written; 1 on failure or when there was no
// dirlog to replace (nothing is created then).
int write_dirlog(const dirlog_list& list);
void free_dirlog(dirlog_list& list);
