#!/bin/sh
# The image's lease script (/etc/lease_update.sh), which keeps dnsmasq's leases in the settings
# store when "dhcpd_usenvram" is 1: what dnsmasq's add/old/del/init calls leave in the store,
# and that values from the network stay data.
set -u
failures=0
fail() {
	echo "FAIL: $*" >&2
	failures=$((failures + 1))
}
S=/etc/lease_update.sh
[ -x $S ] || { echo "FAIL: $S is not installed" >&2; exit 1; }

lease() { nvram get "dnsmasq_lease_$1" 2>/dev/null; }

DNSMASQ_LEASE_EXPIRES=1700000000 DNSMASQ_CLIENT_ID=01:aa:bb:cc:dd:ee:01 \
	$S add aa:bb:cc:dd:ee:01 192.168.1.100 laptop
[ "$(lease 192.168.1.100)" = "1700000000 aa:bb:cc:dd:ee:01 192.168.1.100 laptop 01:aa:bb:cc:dd:ee:01" ] ||
	fail "add: '$(lease 192.168.1.100)'"

# A host name, client id and expiry time from the network that are not plain words.
DNSMASQ_LEASE_EXPIRES='1;reboot' DNSMASQ_CLIENT_ID='$(touch /tmp/pwned)' \
	$S old aa:bb:cc:dd:ee:02 192.168.1.101 'x;touch /tmp/pwned'
[ "$(lease 192.168.1.101)" = "0 aa:bb:cc:dd:ee:02 192.168.1.101 * *" ] || fail "old: '$(lease 192.168.1.101)'"
[ ! -e /tmp/pwned ] || fail "a value from the network ran a command"

# An address or MAC that is not one: nothing stored.
$S add aa:bb:cc:dd:ee:03 '192.168.1.102=x' host
$S add 'aa;bb' 192.168.1.103 host
[ "$(nvram show 2>/dev/null | grep -c '^dnsmasq_lease_')" = 2 ] || fail "stored: $(nvram show 2>/dev/null | grep '^dnsmasq_lease_')"

# init: the leases in the lease file's format, for dnsmasq to read back.
[ "$($S init)" = "1700000000 aa:bb:cc:dd:ee:01 192.168.1.100 laptop 01:aa:bb:cc:dd:ee:01
0 aa:bb:cc:dd:ee:02 192.168.1.101 * *" ] || fail "init: '$($S init)'"

$S del aa:bb:cc:dd:ee:01 192.168.1.100
[ -z "$(lease 192.168.1.100)" ] || fail "del left '$(lease 192.168.1.100)'"

[ $failures = 0 ] && echo "lease script: all cases passed"
exit $failures
