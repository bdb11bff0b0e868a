// The `path-filter` name filter for new file and directory names.
#pragma once

int fn_check(const char *path);
