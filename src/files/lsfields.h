// The pieces of a listing line that do not depend on the listing's options:
// joined paths, mode texts, dates, directory sizes and hidden names.
#pragma once
#include <cstdint>
#include <string>

// A directory and a name joined: "." or an empty directory give the name
// alone, and no second "/" follows a directory that already ends in one.
std::string attach(std::string_view dir, std::string_view name);
// 0 when a `hidden_files` line hides the name at this full path, else 1.
int check_lfile(const char *name, const char *path);
// The size shown for the subdirectory `name` of `dir` under `use_dir_size`:
// the regular files directly inside it, summed in the configured unit.
uint64_t count_dir_size(const char *name, const char *dir);
// The ten-character mode text ("drwxr-xr-x") into out[11].
void mode_string(mode_t mode, char *out);
void filemodestring(const struct stat *st, char *out);
// "%b %e %H:%M" for times from the last 180 days up to an hour ahead of now,
// else "%b %e  %Y"; local time.
std::string ls_time_text(time_t t, time_t now);
