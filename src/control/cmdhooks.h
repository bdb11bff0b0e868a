// Pre- and post-command hooks: site programs run around the commands named
// by the `cscript` lines.
#pragma once

// The first post-command hook that matches the line in cbuf.
void run_post_hook();
// The first pre-command hook that matches the line in cbuf; false when it
// refused the command (and answered it).
bool run_pre_hook();
