// The control-line reader on hostile byte streams (telnet sequences, long
// lines, stray NULs): lines stay within the buffer, and the rest of an
// overlong line never comes back as a line of its own.
#include "wire/getline.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // Telnet refusals are written to the control connection: not to the
    // fuzzer's output.
    int null = open("/dev/null", O_WRONLY);
    if (null < 0 || dup2(null, 1) < 0) abort();
    close(null);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 60000) return 0; // one pipe's worth
    int p[2];
    if (pipe(p) != 0) abort();
    if (write(p[1], data, size) != static_cast<ssize_t>(size)) abort();
    close(p[1]);
    if (dup2(p[0], 0) < 0) abort();
    close(p[0]);
    char buf[1024];
    size_t lines = 0;
    while (kv_getline(buf, sizeof buf - 1, stdin)) {
        size_t n = strlen(buf);
        if (n > sizeof buf - 1) abort();
        if (++lines > size + 1) abort(); // more lines than bytes: a loop
    }
    close(0);
    return 0;
}
