#!/bin/sh
# Install, build, lay out the demo site and serve it on 127.0.0.1:2121.
set -e
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)"
exec /usr/bin/python3 scripts/demo.py
