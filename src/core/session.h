// End of a session.
#pragma once

// Ends the session: accounting, log lines, online slot, connections; then
// _exit(status). A second entry exits at once.
[[noreturn]] void dologout(int status);
