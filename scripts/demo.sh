#!/bin/sh
# Install what the demo needs, build korvexd alone and serve the demo site
# (scripts/demo.py; its options and KORVEX_DEMO_* variables pass through).
set -e
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh demo
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target korvexd
exec /usr/bin/python3 scripts/demo.py "$@"
