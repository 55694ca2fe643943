#!/bin/sh
# Instruction counts (callgrind) of the start-up path of trivial invocations, measured in one run
# (the sandbox keeps /tmp/nvram and the rest of the run off this machine)
# beside /bin/true and busybox true, inside the sandbox over the staged root.
# Usage: bench/startup.sh [build dir]   (run as root; needs valgrind and busybox)
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)

"$top/tests/sandbox" --stage "$build/stage" -- /bin/sh -eu -c '
count() {
	out=/tmp/cg.$$
	valgrind --tool=callgrind --callgrind-out-file=$out.%p "$@" >/dev/null 2>/tmp/cg.err || true
	total=$(grep -h "^summary:" $out.* | awk "{s+=\$2} END {print s}")
	rm -f $out.*
	echo "$total"
}
nvram set wan_proto=dhcp >/dev/null
nvram set wan_ifname=ixp1 >/dev/null
nvram get wan_proto >/dev/null
true_n=$(count /bin/true)
bb_n=$(count busybox true)
printf "%-42s %12s %10s %10s\n" command instructions "/bin/true" "busybox"
row() {
	name=$1; shift
	n=$(count "$@")
	awk -v name="$name" -v n="$n" -v t="$true_n" -v b="$bb_n" \
		"BEGIN { printf \"%-42s %12d %10.2f %10.2f\n\", name, n, n/t, n/b }"
}
row "/bin/true" /bin/true
row "busybox true" busybox true
row "service (usage)" /sbin/service
row "service get_wanface main" /sbin/service get_wanface main
row "service ipfmt main b 192.168.1.10/24" /sbin/service ipfmt main b 192.168.1.10/24
row "service wol stop (per-service lock)" /sbin/service wol stop
row "nvram get wan_proto" /usr/sbin/nvram get wan_proto
'

stripped=$(mktemp)
trap 'rm -f "$stripped"' EXIT
strip -o "$stripped" "$build/service"
printf "service binary: %d bytes stripped (%d with symbols)\n" "$(stat -c %s "$stripped")" "$(stat -c %s "$build/service")"
