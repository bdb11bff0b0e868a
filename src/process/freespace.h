// The free space of a file system, as the site shows it.
#pragma once
#include <cstdint>

// Free space of the file system holding `path` ("." when null) into free_space.
void get_free_space(const char *path);
// Converts statfs figures the way get_free_space does.
float free_space_mb(uint64_t avail_blocks, uint64_t block_size);
