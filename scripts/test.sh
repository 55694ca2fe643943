#!/bin/sh
# Builds everything and runs every test (unit, validation and lab tests, each inside the sandbox).
# Usage: scripts/test.sh [ctest arguments...]
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build="${BUILD_DIR:-$top/build}"

"$top/scripts/install-deps.sh"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
cd "$build"
exec ctest -j"$(nproc)" --output-on-failure "$@"
