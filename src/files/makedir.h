// MKD: a new directory under the site's name rules, rights, name filter and
// pre-creation hook; logged in the directory log and the dupe log where the
// site logs directories.
#pragma once

int makedir(const char *path);
