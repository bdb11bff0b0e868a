// The control-line reader on hostile byte streams (telnet sequences, long
// lines, stray NULs, input that ends anywhere), against a model of what it
// must do: telnet option requests are refused, IAC IAC is one byte 255,
// other IAC pairs vanish, a line ends after its line feed, and the rest of
// an overlong line is dropped up to its end, never read as a line of its own.
#include "wire/getline.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kSize = 1023; // what the lexer asks for

// The lines the reader must return for this input.
std::vector<std::string> model(const uint8_t *data, size_t size) {
    std::vector<std::string> lines;
    std::string line;
    bool discarding = false;
    size_t i = 0;
    auto finish = [&] {
        lines.push_back(line);
        line.clear();
    };
    while (i < size) {
        uint8_t c = data[i++];
        if (discarding) {
            if (c == '\n') discarding = false;
            continue;
        }
        if (c == 255) {
            if (i >= size) break;
            uint8_t cmd = data[i++];
            if (cmd >= 251 && cmd <= 254) {
                if (i >= size) break;
                ++i; // the option
                continue;
            }
            if (cmd != 255) continue;
        }
        line += static_cast<char>(c);
        if (c == '\n') {
            finish();
        } else if (line.size() >= static_cast<size_t>(kSize)) {
            finish();
            discarding = true;
        }
    }
    if (!line.empty()) finish();
    return lines;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // Telnet refusals are written to the control connection: not to the
    // fuzzer's output.
    int null = open("/dev/null", O_WRONLY);
    if (null < 0 || dup2(null, 1) < 0) abort();
    if (null != 1) close(null);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 60000) return 0; // one pipe's worth
    int p[2];
    if (pipe(p) != 0) abort();
    if (write(p[1], data, size) != static_cast<ssize_t>(size)) abort();
    close(p[1]);
    // The reader's own buffer was emptied by the end of the last input.
    if (p[0] != 0) {
        if (dup2(p[0], 0) < 0) abort();
        close(p[0]);
    }
    std::vector<std::string> want = model(data, size), got;
    char buf[kSize + 1];
    while (kv_getline(buf, kSize, stdin)) {
        // A NUL inside a line hides the rest of it from a C string: compare
        // what the caller can see.
        got.emplace_back(buf);
        if (got.size() > size + 1) abort(); // more lines than bytes: a loop
    }
    close(0);
    if (got.size() != want.size()) {
        fprintf(stderr, "%zu lines read, %zu expected\n", got.size(), want.size());
        abort();
    }
    for (size_t i = 0; i < got.size(); ++i) {
        std::string w = want[i].substr(0, strnlen(want[i].c_str(), want[i].size()));
        if (got[i] != w) {
            fprintf(stderr, "line %zu: read \"%s\", expected \"%s\"\n", i, got[i].c_str(), w.c_str());
            abort();
        }
    }
    return 0;
}
