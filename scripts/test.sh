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
rc=0
ctest -j"$(nproc)" --output-on-failure "$@" || rc=$?

# The same unit and scripted tests again, and the fuzz targets for a few seconds each, in a clang
# build with AddressSanitizer and UndefinedBehaviorSanitizer (build/sanitize; see README).
# SANITIZE=0 skips it.
if [ "${SANITIZE:-1}" != 0 ]; then
	san="$build/sanitize"
	cmake -S "$top" -B "$san" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
		-DCMAKE_CXX_COMPILER=clang++ -DTARNIX_SANITIZE=ON >/dev/null
	cmake --build "$san" -j"$(nproc)" >/dev/null
	cd "$san"
	ctest -j"$(nproc)" --output-on-failure -L sanitize "$@" || rc=$?
fi
exit $rc
