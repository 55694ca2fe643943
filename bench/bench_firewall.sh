#!/bin/sh
# The firewall on a large configuration beside iptables-restore, in one sandbox run:
#   1. bench_firewall: processes spawned and CPU times, small and large configuration;
#   2. callgrind instruction counts of `service firewall start` (our process alone, its start-up
#      included) and of one iptables-restore of the same file, on the large configuration it left
#      in the store. Callgrind counts user-space instructions only: the kernel's part of loading
#      the tables, most of iptables-restore's time, is not in its figure. The tenth is judged on
#      CPU time (part 1).
#   3. the whole process tree of `service firewall start` against iptables-restore of the file
#      it loads (wall time), large configuration and factory defaults, with the processes it
#      spawned (BENCH_SHOW_RUNS=1 lists them).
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
# 3. The whole process tree of `service firewall start` against one iptables-restore of the file
#    it loads, wall time (median of 7 runs, microseconds), on the large configuration the
#    benchmark left in the store and on an empty store; and the processes it spawned (the
#    journal'"'"'s run and shell lines).
wall() {
	for i in 1 2 3 4 5 6 7; do
		t0=$(date +%s%N); "$@" >/dev/null 2>&1; t1=$(date +%s%N)
		echo $(((t1 - t0) / 1000))
	done | sort -n | sed -n 4p
}
tree() { # tree LABEL: the figures of the store in NVRAM_DIR
	SERVICE_JOURNAL=/tmp/fw.journal /sbin/service firewall start >/dev/null 2>&1 || true
	n=$(grep -c "^run \|^sh " /tmp/fw.journal || true)
	[ -z "${BENCH_SHOW_RUNS-}" ] || grep "^run \|^sh " /tmp/fw.journal | cut -c1-150
	rm -f /tmp/fw.journal
	own=$(wall /sbin/service firewall start)
	lines=$(grep -c "^-" /tmp/.ipt || true)
	ipt=$(wall iptables-restore /tmp/.ipt)
	awk -v l="$1" -v n="$n" -v o="$own" -v r="$ipt" -v k="$lines" "BEGIN {
		printf \"%s (%d rule lines): service firewall start %d processes, %.1f ms; iptables-restore %.1f ms; ratio %.2f\n\", l, k, n, o / 1000, r / 1000, o / r }"
}
tree "large configuration"
# The empty configuration: the factory defaults, nothing added (the WAN without a lease).
(
	export NVRAM_DIR=/tmp/bench-empty NVRAM_FLASH=/tmp/bench-empty.img
	/sbin/service restore_defaults start >/dev/null 2>&1
	tree "empty configuration (factory defaults)"
)
# 4. A DHCP "bound" event (udhcpc'"'"'s script environment) on the factory defaults with a DHCP
#    WAN: the time from the event'"'"'s start to the firewall loaded (the journal'"'"'s stamps), and its
#    processes; the first event, then the median of five more (a running forwarder restarted
#    each time).
(
	export NVRAM_DIR=/tmp/bench-dhcp NVRAM_FLASH=/tmp/bench-dhcp.img
	/sbin/service restore_defaults start >/dev/null 2>&1
	nvram set wan_proto=dhcp >/dev/null
	nvram set wan_ifname=wan0 >/dev/null
	export interface=wan0 ip=198.51.100.2 subnet=255.255.255.0 router=198.51.100.1 \
		dns=198.51.100.53 domain=isp.example lease=600
	for i in 1 2 3 4 5 6; do
		# (a new lease each time: a renewal of the same one changes nothing and loads nothing)
		nvram unset wan_ipaddr >/dev/null 2>&1 || true
		SERVICE_JOURNAL=/tmp/dhcp.$i SERVICE_JOURNAL_STAMP=1 /sbin/service dhcpc main bound \
			>/dev/null 2>&1 || true
	done
	to_loaded() {
		awk "NR == 1 { t0 = \$1 } / log firewall: \/tmp\/.ipt loaded: / { printf \"%.1f\", (\$1 - t0) * 1000; exit }" "$1"
	}
	first=$(to_loaded /tmp/dhcp.1)
	n=$(grep -c " run \| sh " /tmp/dhcp.1 || true)
	again=$(for i in 2 3 4 5 6; do to_loaded /tmp/dhcp.$i; echo; done | sort -n | sed -n 3p)
	echo "DHCP bound event to the firewall loaded: first ${first} ms (${n} processes in the event), again ${again} ms (median of 5)"
)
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
