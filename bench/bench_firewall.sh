#!/bin/sh
# The firewall on a large configuration beside iptables-restore, in one sandbox run:
#   1. bench_firewall: processes spawned and CPU times, small and large configuration;
#   2. callgrind instruction counts of `service firewall start` (our process alone, its start-up
#      included) and of one iptables-restore of the same file, on the large configuration it left
#      in the store. Callgrind counts user-space instructions only: the kernel's part of loading
#      the tables, most of iptables-restore's time, is not in its figure. The tenth is judged on
#      CPU time (part 1).
# Usage: bench/bench_firewall.sh [build dir]   (run as root; valgrind for part 2)
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)

exec "$top/tests/sandbox" --stage "$build/stage" -- /bin/sh -eu -c '
update-alternatives --set iptables /usr/sbin/iptables-legacy >/dev/null
update-alternatives --set ip6tables /usr/sbin/ip6tables-legacy >/dev/null
ip link add br0 type bridge
ip addr add 192.168.1.1/24 dev br0
ip link set br0 up
ip tuntap add wan0 mode tap
ip addr add 198.51.100.2/24 dev wan0
ip link set wan0 up
export NVRAM_DIR=/tmp/bench-store NVRAM_FLASH=/tmp/bench-store.img
rc=0; "$1/bench/bench_firewall" || rc=$?
command -v valgrind >/dev/null || { echo "(no valgrind: instruction counts skipped)"; exit $rc; }
count() {
	out=/tmp/cg.$$
	TZ=UTC0 SERVICE_CLOCK=1704110400 valgrind --tool=callgrind --callgrind-out-file=$out \
		"$@" >/dev/null 2>/tmp/cg.err || true
	n=$(grep -h "^summary:" $out | awk "{print \$2}")
	rm -f $out
	echo "$n"
}
own=$(count /sbin/service firewall start)
restore=$(count iptables-restore /tmp/.ipt)
lines=$(grep -c "^-" /tmp/.ipt)
awk -v o="$own" -v r="$restore" -v l="$lines" "BEGIN {
	printf \"callgrind (user space only), %d rule lines: service firewall start %d, iptables-restore %d, ratio %.3f\n\", l, o, r, o / r }"
exit $rc
' bench-firewall "$build"
