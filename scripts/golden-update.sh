#!/bin/sh
# Rewrites the golden files of the generators (tests/unit/golden/<generator>/<case>.out and
# .log) from what the generators produce now, for the cases whose settings files
# (<case>.nvram) are there. The runner works inside the sandbox, where every write vanishes:
# the rewritten directory comes back out as a tar stream. Review `git diff` before committing.
# Without a filter the record of the large outputs (golden/large_outputs.expect) is rewritten too.
# Usage: scripts/golden-update.sh [gtest filter, e.g. '*hosts*']
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build="${BUILD_DIR:-$top/build}"
golden="$top/tests/unit/golden"
[ "$(id -u)" -eq 0 ] || { echo "scripts/golden-update.sh: the sandbox needs real root: sudo $0 $*" >&2; exit 1; }
cmake --build "$build" -j6 --target test_golden stage >/dev/null
if [ $# -gt 0 ]; then filter="Cases/Golden.*$1"; else filter="Cases/Golden.*:LargeOutputs.*"; fi
"$top/tests/sandbox" --stage "$build/stage" -- /bin/sh -c '
	GOLDEN_UPDATE=1 "$1" --gtest_filter="$2" >&2 || exit 1
	tar -C "$3" -cf - .' sh "$build/tests/test_golden" "$filter" "$golden" |
	tar -C "$golden" -xf -
git -C "$top" status --short -- tests/unit/golden
