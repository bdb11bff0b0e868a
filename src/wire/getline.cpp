// Reading one command line from the control connection. Telnet option
// requests are refused on the spot and never reach the line.
#include "wire/getline.h"

#include "process/bounded_wait.h"
#include "process/signals.h"

#include "process/globals.h"
#include "process/log.h"
#include "wire/ctrlio.h"

#include <cerrno>
#include <strings.h>

enum : int { IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251 };

static void refuse_option(int answer, int option) {
    unsigned char out[3] = {IAC, static_cast<unsigned char>(answer),
                            static_cast<unsigned char>(option)};
    ctrl_write(out, sizeof out);
}

// Reads and drops bytes up to the end of the current line (or of the input).
static void discard_rest_of_line() {
    for (;;) {
        int c = ctrl_getc();
        if (c < 0 || c == '\n') return;
    }
}

char *kv_getline(char *buf, int size, FILE *) {
    int n = 0;
    for (;;) {
        errno = 0;
        int c = ctrl_getc();
        if (c < 0) {
            if (n == 0 && errno == EINTR && may_go_on() && !session_ending()) continue;
            if (n == 0) return nullptr;
            break;
        }
        if (c == IAC) {
            // Input that ends inside a telnet sequence ends like any other:
            // with no line when nothing came before it.
            int cmd = ctrl_getc();
            if (cmd < 0) {
                if (n == 0) return nullptr;
                break;
            }
            if (cmd == WILL || cmd == WONT || cmd == DO || cmd == DONT) {
                int option = ctrl_getc();
                if (option < 0) {
                    if (n == 0) return nullptr;
                    break;
                }
                refuse_option(cmd == WILL || cmd == WONT ? DONT : WONT, option);
                continue;
            }
            if (cmd != IAC) continue;
        }
        buf[n++] = static_cast<char>(c);
        if (c == '\n') break;
        if (n >= size) {
            // The rest of an overlong line is no command of its own: text a
            // client passed through (a tagline, a message) could otherwise
            // smuggle one in after the cut. The piece kept is answered as
            // the broken line it is.
            discard_rest_of_line();
            break;
        }
    }
    buf[n] = 0;
    return buf;
}
