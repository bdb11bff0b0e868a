// The free space of a file system, as the site shows it (cookies, the status
// line, the login texts): measured into free_space (process/globals.h).
#include "process/freespace.h"

#include "process/globals.h"

#include <sys/vfs.h>

float free_space_mb(uint64_t avail_blocks, uint64_t block_size) {
    float bytes = static_cast<float>(avail_blocks) * static_cast<float>(block_size);
    return bytes / 1.024f / 1000000.0f;
}

void get_free_space(const char *path) {
    struct statfs sb;
    // On failure the last measured value stays: it is the best guess there is.
    if (statfs(path ? path : ".", &sb) == 0)
        free_space = free_space_mb(sb.f_bavail, static_cast<uint64_t>(sb.f_bsize));
}
