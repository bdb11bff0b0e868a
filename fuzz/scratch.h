// Where a fuzz target keeps its scratch files and directories: below
// $TMPDIR, which fuzz/run.sh points at a directory of its own and removes
// when it ends, else below /tmp.
#pragma once
#include <cstdlib>
#include <string>

// A template for mkstemp or mkdtemp: <scratch>/kvfuzz-<name>-XXXXXX.
inline std::string scratch_template(const char *name) {
    const char *top = std::getenv("TMPDIR");
    return std::string(top && *top ? top : "/tmp") + "/kvfuzz-" + name + "-XXXXXX";
}
