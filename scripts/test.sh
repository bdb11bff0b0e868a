#!/bin/sh
# Install, build and run every test (unit and end-to-end) through ctest.
set -e
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh test
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)"
# Each fuzz target for a few seconds: an input that crashes at once fails CI.
sh fuzz/run.sh 3
ctest --test-dir build -j"$(nproc)" --output-on-failure --timeout 600
