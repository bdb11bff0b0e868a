// Commands that arrive while a transfer runs: ABOR, STAT and NOOP.
//
// Urgent data only raises a flag (the SIGURG handler must not read the
// control connection under the feet of the normal reader); the transfer
// loops poll the control connection after each block and answer here, in
// normal program flow. An ABOR is reported back to the loop, which unwinds
// by returning.
#pragma once
#include <csignal>

// Commands during a transfer. Transfer loops call check_for_cmd() after every
// block they move (and after EINTR): it answers ABOR, STAT and NOOP waiting
// on the control connection, including lines TLS has already decrypted.
// Returns 1 when ABOR was answered (426 and 226 are already sent, and an
// upload's partial file tested), 2 when an end was asked for during a file
// transfer (elsewhere the session ends here): the loop must stop and unwind
// without a reply of its own (xfer_stop_of() names the two). `xfer.aborted` records the same for outer frames;
// a transfer clears it when it starts.
int check_for_cmd();
// myoob(0) reads and answers one waiting line; as the SIGURG handler
// (sig > 0) it only notes that urgent data arrived, so that the next poll
// reads the line in normal program flow.
void myoob(int sig);
extern volatile sig_atomic_t oob_signalled;
