// Uploads (STOR, APPE): the checks before the transfer, the receive loops,
// and the post-upload step that keeps or removes the file and pays for it.
#pragma once
#include "process/globals.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>


// The STOR ("w") and APPE ("a") handler: 1 when refused before the
// transfer, else 0.
int store(const char *name, const char *mode);
// Removes the dupefile record this upload added, if it added one.
void drop_added_dupe();
// Whether xfer.storepath still names the file this upload writes (another
// session may have deleted or moved it); *now (may be null) gets its status.
bool upload_file_present(struct stat *now);

// --- pure helpers (unit tested) -------------------------------------------

// The receive buffer in MB from the ul_buffered_force value (null: no line).
int upload_buffer_mb(const char *value);
// Permissions of a file being uploaded from the dl_incomplete value.
mode_t incomplete_mode(const char *value);

