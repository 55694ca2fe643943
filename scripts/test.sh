#!/bin/sh
# Builds everything and runs every test (unit, validation and lab tests, each inside the sandbox).
# Usage: scripts/test.sh [ctest arguments...]
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build="${BUILD_DIR:-$top/build}"
# Every test runs inside tests/sandbox, which needs real root: say so before building anything.
[ "$(id -u)" -eq 0 ] || { echo "scripts/test.sh: the tests need real root: sudo $0 $*" >&2; exit 1; }

"$top/scripts/install-deps.sh"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
# The router's CPUs: the same commands and unit tests built for ARM and MIPS, whose tests (the
# cross.* entries) run under emulation with the rest. TARNIX_CROSS=0 leaves them out.
if [ "${TARNIX_CROSS:-1}" != 0 ]; then
	CROSS_BUILD_DIR="$build/cross" "$top/scripts/cross-build.sh" all
	export TARNIX_REQUIRE_CROSS=1
fi
cd "$build"
exec ctest -j"$(nproc)" --output-on-failure "$@"
