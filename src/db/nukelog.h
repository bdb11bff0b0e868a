// The nuke log: one record per nukee of every nuke, marked when the
// directory is unnuked.
#pragma once
#include <cstdint>
#include <string>

std::string nukelog_path();
// Appends one record (status 0, site time now).
void nukelog_update(const char *nuker, const char *nukee, int multiplier, const char *directory,
                    const char *reason, float mib);
// Marks every record of the directory unnuked, with the unnuker, the unnuke
// reason and site time now.
void nukelog_edit(const char *directory, const char *unnuker, const char *reason);
