#!/bin/sh
# Everything CI runs (.ci/run calls this), as root, in this order:
#  1. sh scripts/install-deps.sh test: the Debian packages the tests need,
#     only those missing; no service is started or stopped;
#  2. build/ with g++: korvexd, the unit tests and the programs the
#     end-to-end tests use;
#  3. sh fuzz/run.sh 3: the libFuzzer targets, built with clang (ASan,
#     UBSan) into build-fuzz/ (some 250 MB), each run for 3 seconds;
#  4. ctest in build/: the GoogleTest unit tests, the pytest end-to-end tests
#     (the real daemon under socat, openbsd-inetd, xinetd and systemd's
#     socket activation) and the checks of the source tree.
# What it makes stays in build/ and build-fuzz/: the end-to-end tests keep a
# site under build/e2e-tmp only while its test fails, and the fuzz targets'
# scratch files go when fuzz/run.sh ends.
set -e
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh test
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)"
# Each fuzz target for a few seconds: an input that crashes at once fails CI.
sh fuzz/run.sh 3
ctest --test-dir build -j"$(nproc)" --output-on-failure --timeout 600
