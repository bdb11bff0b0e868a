// The directory trees of a nuke: measuring who owns what below the nuked
// directory, deleting it, and the nuked name. The walks go through directory
// descriptors and never follow a symbolic link, so a link planted inside the
// tree (or swapped in while the nuke runs) cannot point them elsewhere.
#pragma once
#include "site/nuke.h"

#include <cstdint>
#include <string>

// Measures the tree below `where` (ctx.path, or the nuked name an unnuke
// brings back) into the nukee list and returns its size in bytes. Symbolic
// links are neither followed nor counted.
uint64_t get_total_dir_size(nuke_context& ctx, const std::string& where);
// 0 when everything below dirfd's directory was removed. Links are removed,
// never followed.
int delete_files(const char *path);
// The nuked name of a path: its last component replaced by the pattern's
// expansion ("%N" the old name, "%%" a percent sign); same parent.
std::string nuke_cookie_fmt(const std::string& path, const char *pattern);
