#!/bin/sh
# Lease script of dnsmasq while the leases live in the settings store ("dhcpd_usenvram" 1):
# one key dnsmasq_lease_<ip> a lease, holding "<expires> <mac> <ip> <host name> <client id>",
# a line of the lease file. dnsmasq runs it as "init" (print every lease) and as
# "add|old|del MAC IP [HOST NAME]", with DNSMASQ_LEASE_EXPIRES and DNSMASQ_CLIENT_ID set.
# Every value comes from the network: each is checked, and passed to nvram as one argument.
action=$1 mac=$2 ip=$3 name=${4:-*}

case $action in
init)
	nvram show 2>/dev/null | sed -n 's/^dnsmasq_lease_[0-9.]*=//p'
	exit 0
	;;
add | old | del) ;;
*) exit 0 ;;
esac

# IPv4 leases only (the DHCPv6 events pass a DUID and an IPv6 address).
case $ip in '' | *[!0-9.]*) exit 0 ;; esac
if [ "$action" = del ]; then
	nvram unset "dnsmasq_lease_$ip"
	exit 0
fi
case $mac in '' | *[!0-9A-Fa-f:-]*) exit 0 ;; esac
case $name in '' | -* | *[!A-Za-z0-9.-]*) name='*' ;; esac
expires=${DNSMASQ_LEASE_EXPIRES:-0}
case $expires in '' | *[!0-9]*) expires=0 ;; esac
client=${DNSMASQ_CLIENT_ID:-*}
case $client in '' | *[!0-9A-Fa-f:]*) client='*' ;; esac
nvram set "dnsmasq_lease_$ip=$expires $mac $ip $name $client"
