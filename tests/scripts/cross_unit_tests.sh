#!/bin/sh
# The unit tests of one cross build (scripts/cross-build.sh) under its emulator: runs the cross
# build's own CTest entries labelled "unit", each in its sandbox over the cross build's stage.
#   cross_unit_tests.sh CROSS_BUILD
# Exit 77 (skipped) when the cross build is not there, unless TARNIX_REQUIRE_CROSS=1.
set -u
build=$1
if [ ! -f "$build/CTestTestfile.cmake" ]; then
	echo "no cross build in $build: scripts/cross-build.sh makes it"
	[ "${TARNIX_REQUIRE_CROSS:-0}" = 1 ] && exit 1
	exit 77
fi
jobs=$(nproc)
[ "$jobs" -gt 4 ] && jobs=4
exec ctest --test-dir "$build" -L unit -j"$jobs" --output-on-failure
