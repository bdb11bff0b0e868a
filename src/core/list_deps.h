// What the listing commands use from other parts of the daemon, declared here
// until their owners' headers are on this branch (weak stand-ins in
// list_standins.cpp answer the way a site without the facility would).
#pragma once
#include "core/filecmds_deps.h" // check_gpath, strip_homedir

#include <cstdint>

// Data connections: the descriptor of a ready connection (the 150 reply
// sent), or -1 after having replied; dataconn_close ends it.
int dataconn(const char *name, int64_t size, const char *mode, int direction);
void dataconn_close(int fd);
