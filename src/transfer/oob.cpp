// Commands that arrive while a transfer runs: ABOR, STAT and NOOP.
//
// Urgent data only raises a flag (the SIGURG handler must not read the
// control connection under the feet of the normal reader); the transfer
// loops poll the control connection after each block and answer here, in
// normal program flow. An ABOR is reported back to the loop, which unwinds
// by returning.
#include "transfer/oob.h"

#include "process/config.h"
#include "process/globals.h"
#include "process/hooks.h"
#include "process/signals.h"
#include "process/strnames.h"
#include "session/session.h"
#include "transfer/dataconn.h"
#include "transfer/upload_accounting.h"
#include "transfer/xferlog.h"
#include "wire/ctrlio.h"
#include "wire/reply.h"

#include <cstring>
#include <poll.h>
#include <unistd.h>

volatile sig_atomic_t oob_signalled;

static constexpr int kOobLineMax = 511;

static void upper_line(char *s) {
    for (; *s; ++s)
        if (*s >= 'a' && *s <= 'z') *s = static_cast<char>(*s - 'a' + 'A');
}

void myoob(int sig) {
    if (sig > 0) {
        oob_signalled = 1;
        return;
    }
    oob_signalled = 0;
    if (!xfer.transflag && pdata <= 0 && data <= 0) return;

    unsigned left = alarm(static_cast<unsigned>(timeout));
    char line[kOobLineMax + 1];
    if (ctrl_getline(line, kOobLineMax) < 0) dologout(logout_ok);
    upper_line(line);

    if (strcmp(line, "ABOR\r\n") == 0) {
        stringreply(426, str::transfer_aborted, 0);
        if (xfer.transflag == xfer_upload) {
            // The partial file has no CRC the check could trust.
            xfer.filecrc = 0;
            testfile(0);
        }
        stringreply(226, str::abor_ok, 0);
        alarm(static_cast<unsigned>(timeout));
        xfer.aborted = 1;
        return;
    }
    alarm(left);
    if (strcmp(line, "STAT\r\n") == 0) {
        if (xfer.file_size < 0) stringreply(213, str::status_bytes, 0, xfer.byte_count);
        else stringreply(213, str::status_bytes_of, 0, xfer.byte_count, xfer.file_size);
    } else if (strcmp(line, "NOOP\r\n") == 0) {
        stringreply(200, str::command_ok_named, 0, "NOOP");
    } else {
        reply(500, "Unsupported command during transfer.");
    }
}

int check_for_cmd() {
    // Between blocks and in every wait of a transfer. An end asked for
    // unwinds a running file transfer as an ABOR does, but without an
    // answer: its command settles it as a transfer cut short, and the
    // command reader ends the session. Anywhere else (a listing, the wait
    // for a data connection) the session ends here.
    if (end_pending()) {
        if (xfer.transflag == xfer_download || xfer.transflag == xfer_upload) return 2;
        end_if_requested();
    }
    // Between the blocks of a file transfer no configuration line is held;
    // a listing walks `hidden_files` and the like, so it waits for its end.
    if (xfer.transflag == xfer_download || xfer.transflag == xfer_upload) reload_config_if_pending();
    // Urgent data is delivered inline, so the poll sees it too; the flag
    // alone is no proof that a whole line will follow.
    oob_signalled = 0;
    bool waiting = ctrl_pending() > 0;
    if (!waiting) {
        struct pollfd p {0, POLLIN | POLLPRI, 0};
        waiting = poll(&p, 1, 0) > 0;
    }
    if (!waiting) return 0;
    int before = xfer.aborted;
    xfer.aborted = 0;
    myoob(0);
    if (xfer.aborted) return 1;
    xfer.aborted = before;
    return 0;
}

namespace {
// The process layer installs the SIGURG handler it is given (process/hooks.h).
const bool s_urgent_installed = (set_urgent_data_handler(myoob), true);
} // namespace
