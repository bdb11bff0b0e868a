// What the session end does about transfers: the hook programs still running
// are ended, then a running upload is tested as if it had ended (a download
// in flight is charged for what was sent and gives the rest of its held price
// back), each only if its own settlement has not begun; and the data sockets
// are closed.
#include "accounts/price.h"
#include "process/globals.h"
#include "process/popen.h"
#include "session/session.h"
#include "transfer/dataconn.h"
#include "transfer/retrieve.h"
#include "transfer/store.h"
#include "transfer/upload_accounting.h"
#include "transfer/xferlog.h"
#include "wire/tls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Bytes counted on arrival that a gathering buffer never wrote are not in
// the file: a new or truncated file is paid for what it holds at most.
void count_what_the_file_holds() {
    struct stat st;
    if (xfer.prior_size >= 0 || !upload_file_present(&st)) return;
    int64_t holds = st.st_size - xfer.restart_point;
    if (holds >= 0 && xfer.byte_count > holds) xfer.byte_count = holds;
}

void settle_transfer() {
    // A program the ended command waited for goes first: nothing of the
    // settlement waits behind it, and its own check has a deadline.
    end_hook_programs();
    if (xfer.transflag == xfer_upload) {
        xfer.filecrc = 0;
        count_what_the_file_holds();
        testfile(0);
    } else if (xfer.transflag == xfer_download || xfer.held_kb) {
        substract_creds(); // a download still waiting for its connection gives its held price back
    } else if (xfer.created_unconnected) {
        // A STOR still waiting for its data connection: no byte arrived.
        drop_added_dupe();
        if (upload_file_present(nullptr)) unlink_paid(AT_FDCWD, xfer.storepath);
    }
}

void close_data_sockets() {
    if (data >= 0) {
        tls_close(data);
        data = -1;
    }
    if (pdata >= 0) {
        tls_close(pdata);
        pdata = -1;
    }
}

const bool s_installed = (set_session_end_transfer_steps(settle_transfer, close_data_sockets), true);

} // namespace
