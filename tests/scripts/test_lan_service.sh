#!/bin/sh
# The LAN services through the installed service command, each action a process of its own as
# at boot, in the sandbox's network namespace over the stage (default board: ixp0 LAN, ixp1
# WAN): a user bridge, the LAN bridge, the bridge ports, a hot-plugged station interface and the
# teardown, every result read back from the kernel.
set -u
failures=0
fail() {
	echo "FAIL: $*" >&2
	failures=$((failures + 1))
}
expect() { # expect WHAT GOT WANT
	[ "$2" = "$3" ] || fail "$1: '$2', expected '$3'"
}
members() {
	ls /sys/class/net/"$1"/brif 2>/dev/null | tr '\n' ' '
}

n=0
for p in ixp0 ixp1 eth0 eth2 wlan0 wlan0.sta1; do
	ip link add "$p" type veth peer name "p$n" && ip link set "p$n" up || fail "veth $p"
	n=$((n + 1))
done
nvram set wan_proto=dhcp
nvram set lan_ipaddr=192.0.2.1
nvram set lan_netmask=255.255.255.0
nvram set router_name=tarnix
nvram set bridges="br1>RSTP>4096"
nvram set bridgesif="br1>eth2>5>1 br1>wlan0>9>0>1>40"

service bridging start 2>/dev/null
expect "br1 priority" "$(cat /sys/class/net/br1/bridge/priority)" 4096

service lan start 2>/dev/null
expect "br0 ports" "$(members br0)" "eth0 ixp0 "
expect "br0 address" "$(ip -o -4 addr show dev br0 | awk '{print $4}')" 192.0.2.1/24
expect "wan_ifname" "$(nvram get wan_ifname)" ixp1
expect "wlan0 bridge (bridgesif)" "$(basename "$(readlink /sys/class/net/wlan0/master)")" br1
expect "hosts" "$(cat /tmp/hosts)" "$(printf '127.0.0.1\tlocalhost\n192.0.2.1\ttarnix')"

service bridgesif start 2>/dev/null
expect "br1 ports" "$(members br1)" "eth2 wlan0 "
expect "eth2 priority" "$(cat /sys/class/net/eth2/brport/priority)" 5
expect "eth2 hairpin" "$(cat /sys/class/net/eth2/brport/hairpin_mode)" 1

INTERFACE=wlan0.sta1 ACTION=add service hotplug_net start
expect "station sub-interface" "$(basename "$(readlink /sys/class/net/wlan0.sta1/master)")" br1
expect "its priority" "$(cat /sys/class/net/wlan0.sta1/brport/priority)" 9
expect "its path cost" "$(cat /sys/class/net/wlan0.sta1/brport/path_cost)" 40

err=$(service setportprio main br1 2>&1)
st=$?
expect "setportprio without an interface" "$st: $err" "255: syntax: setportprio [bridge] [ifname]"

service lan stop
[ -e /sys/class/net/br0 ] && fail "br0 still there after the stop"
service bridgesif stop
expect "br1 ports after the stop" "$(members br1)" "wlan0.sta1 "
service bridging stop
[ -e /sys/class/net/br1 ] && fail "br1 still there after the stop"

[ "$failures" -eq 0 ] || exit 1
echo "lan services: all checks passed"
