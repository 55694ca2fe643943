#!/bin/sh
# Runs one fuzz target inside the sandbox (the fuzz.<target> tests, scripts/fuzz.sh):
#   run.sh TARGET SEED_CORPUS SECONDS
# Every seed (each crash found once is one of them) runs first, then new inputs for SECONDS
# (FUZZ_SECONDS in the environment overrides it). Any crash, leak, out-of-bounds access,
# undefined behaviour or hang (10 s on one input) fails the run; the input that did it is
# printed in base64 to be saved as a seed: base64 -d > tests/fuzz/corpus/<target>/crash-<what>.
# (The memory limit leaves room for the slow growth of a long run: about 65 MB per million
# inputs under the sanitizers.)
set -eu
[ $# -eq 3 ] || { echo "usage: $0 TARGET SEED_CORPUS SECONDS" >&2; exit 2; }
target=$1 seeds=$2 seconds=${FUZZ_SECONDS:-$3}
[ "${SANDBOX-}" = 1 ] || { echo "run.sh: runs inside tests/sandbox only" >&2; exit 2; }
[ -d "$seeds" ] || { echo "run.sh: no seed corpus $seeds" >&2; exit 1; }

work=$(mktemp -d /tmp/fuzz-run.XXXXXX)
mkdir "$work/corpus" "$work/found"
status=0
# The working corpus gets the new inputs; the seeds in the tree are only read.
"$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -malloc_limit_mb=1024 \
	-print_final_stats=1 -artifact_prefix="$work/found/" "$work/corpus" "$seeds" || status=$?
for f in "$work/found"/*; do
	[ -e "$f" ] || continue
	echo "run.sh: ${f##*/} (base64):"
	base64 -w0 "$f"
	echo
	[ "$status" -ne 0 ] || status=1
done
exit "$status"
