#!/bin/sh
# The boot's time split into our own processes and the programs they run, with the number of
# processes, step by step, for one profile of the virtual router (default: the factory settings).
#
#   bench/boot_profile.sh [BUILD] [RUNS] [PROFILE]      (as root; BUILD default build/)
#
# Boots the virtual router RUNS times (default 5) as lab/vrouter does, for the wall times and
# process counts, and once more under bench/boot_trace, which follows every process and reads
# its CPU time when it exits; bench/boot_profile.py puts them together. Everything runs inside
# the lab's sandboxes; the runs' results and the report stay in BUILD/bench-boot/.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
runs=${2:-5}
profile=${3:-default}
out=$build/bench-boot
rm -rf "$out"
mkdir -p "$out"

cmake --build "$build" --target stage boot_trace >/dev/null
i=1
plain=
while [ "$i" -le "$runs" ]; do
	echo "plain boot $i of $runs" >&2
	# the status table's verdicts do not matter here (exit 3: a check failed)
	"$top/lab/vrouter" --build "$build" --profile "$profile" --out "$out/run-$i" >"$out/run-$i.log" 2>&1 || [ $? = 3 ]
	plain="$plain $out/run-$i/result.json"
	i=$((i + 1))
done
echo "traced boot" >&2
"$top/lab/vrouter" --build "$build" --profile "$profile" --trace --out "$out/traced" >"$out/traced.log" 2>&1 || [ $? = 3 ]
# shellcheck disable=SC2086
/usr/bin/python3 "$top/bench/boot_profile.py" "$out/traced/result.json" $plain | tee "$out/report.txt"
