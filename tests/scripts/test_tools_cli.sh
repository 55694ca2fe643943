#!/bin/sh
# The command-line tools through the installed service command, and the packet-mark layout
# judged by the kernel: the marks of every field, set one after the other on one packet together
# with the firewall's WAN-priority bit and a policy-routing mark in the low byte, all survive.
set -u
failures=0
fail() {
	echo "FAIL: $*" >&2
	failures=$((failures + 1))
}
work=$(mktemp -d /tmp/test_tools_cli.XXXXXX)

# check WANT_OUT WANT_STATUS ARGS...: standard output (trailing newlines aside) and status.
check() {
	want=$1 want_st=$2
	shift 2
	out=$(service "$@" 2>"$work/err")
	st=$?
	[ "$out" = "$want" ] && [ "$st" -eq "$want_st" ] ||
		fail "service $*: '$out' (status $st, stderr '$(cat "$work/err")'), expected '$want' ($want_st)"
}

check 192.168.1.255 0 ipfmt main b 192.168.1.10/24
check 10.1.0.0 0 ipfmt main n 10.1.2.3 255.255.0.0
check "" 1 ipfmt main b 10.0.0.1/33
check 24 0 getmask main 255.255.255.0
check "" 255 getbridge main
check 0xa00/0xfff00 0 get_nfmark main QOS 10
check "" 1 get_nfmark main QOS

QOS=$(service get_nfmark main QOS 10)
FWD=$(service get_nfmark main FORWARD 1)
HOT=$(service get_nfmark main HOTSPOT 3)
WANPRIO=0x100000 ROUTING=0x5
ALL=$(printf '0x%x' $((WANPRIO | ROUTING | ${QOS%/*} | ${FWD%/*} | ${HOT%/*})))

ip link set lo up
iptables-restore <<EOF || fail "iptables-restore refused the mark texts"
*mangle
:OUTPUT ACCEPT [0:0]
-A OUTPUT -o lo -p icmp --icmp-type echo-request -j MARK --set-mark $WANPRIO/$WANPRIO
-A OUTPUT -o lo -p icmp --icmp-type echo-request -j MARK --set-mark $ROUTING/0xff
-A OUTPUT -o lo -p icmp --icmp-type echo-request -j MARK --set-mark $QOS
-A OUTPUT -o lo -p icmp --icmp-type echo-request -j MARK --set-mark $FWD
-A OUTPUT -o lo -p icmp --icmp-type echo-request -j MARK --set-mark $HOT
-A OUTPUT -o lo -p icmp --icmp-type echo-request -m mark --mark $ALL -j ACCEPT
COMMIT
EOF
busybox ping -c 1 -W 1 127.0.0.1 >/dev/null 2>&1 || fail "no echo over lo"
# The counter of the last rule: the packet arrived there with every field intact.
hits=$(iptables -t mangle -L OUTPUT -v -x -n | awk '$3 == "ACCEPT" { print $1 }')
[ "$hits" = 1 ] || fail "the packet with mark $ALL matched $hits times, expected once"

rm -rf "$work"
[ "$failures" -eq 0 ] || exit 1
echo "tools: all checks passed"
