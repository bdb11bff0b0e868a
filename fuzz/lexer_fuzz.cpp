// The lexer proper: command lines of any bytes, read through the line
// reader and cut into tokens the way the grammar asks for them, with site
// aliases that rewrite the command word. Every line must come to its end
// (a CRLF or an answered line) within as many tokens as it has bytes.
#include "accounts/userrec.h"
#include "control/lexer.h"
#include "process/config.h"
#include "process/globals.h"
#include "process/util.h"
#include "wire/ctrlio.h"
#include "scratch.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // Replies go to the control connection: not to the fuzzer's output.
    int null = open("/dev/null", O_WRONLY);
    if (null < 0 || dup2(null, 1) < 0) abort();
    if (null != 1) close(null);
    std::string conf = scratch_template("lexer");
    int fd = mkstemp(conf.data());
    if (fd < 0) abort();
    // Aliases only: a command of its own would run a program.
    std::string text = "site_cmd TOPS is ALUP\nsite_cmd H is HELP\nsite_cmd BIG is " + std::string(1000, 'A') +
                       "\nsite_cmd E is \ncustom-tops *\ncustom-h *\ncustom-big *\ncustom-e *\n";
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) abort();
    close(fd);
    if (!readacl(conf.c_str())) abort();
    unlink(conf.c_str());
    timeout = 0; // no idle alarm
    logged_in = 1;
    kv_strncpy(uf.name, "fuzz", sizeof uf.name);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 60000) return 0; // one pipe's worth
    // Three line feeds after the input: a telnet sequence at its end eats
    // at most two, so every line read ends before the input does (at its
    // end the session would end, and with it the process).
    std::string input(reinterpret_cast<const char *>(data), size);
    input += "\n\n\n";
    int p[2];
    if (pipe(p) != 0) abort();
    if (write(p[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) abort();
    close(p[1]);
    if (p[0] != 0) {
        if (dup2(p[0], 0) < 0) abort();
        close(p[0]);
    }
    for (;;) {
        int unread = 0;
        if (ioctl(0, FIONREAD, &unread) != 0) abort();
        if (unread + ctrl_pending() == 0) break;
        lexer_state = 0;
        begin_line();
        size_t tokens = 0;
        for (int tok = yylex(); tok != LINE_DONE && tok != CRLF; tok = yylex()) {
            if (++tokens > CBUF_SIZE) {
                fprintf(stderr, "no end of line after %zu tokens: %s\n", tokens, cbuf);
                abort();
            }
        }
        abandon_line();
    }
    close(0);
    return 0;
}
