#!/bin/sh
# Installs every Debian package the project needs to build, test and run the virtual router.
# Idempotent and non-interactive; run as root (or with sudo available).
set -eu

PACKAGES="
  build-essential g++ cmake pkg-config
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  liblmdb-dev libnl-3-dev libnl-route-3-dev libcrypt-dev
  util-linux procps iproute2 iptables busybox net-tools
  python3 python3-pytest valgrind openssl
  dnsmasq-base udhcpc librsvg2-bin
  ppp pppoe xl2tpd hostapd wpasupplicant
  wide-dhcpv6-client wide-dhcpv6-server radvd
  g++-arm-linux-gnueabihf g++-mipsel-linux-gnu qemu-user-static
  freeradius freeradius-utils
  dropbear-bin samba smbclient proftpd-core snmpd snmp
  iperf3
  openvpn pptpd
  clang libclang-rt-14-dev
  frr inadyn miniupnpd-iptables miniupnpc privoxy
"

missing=""
for p in $PACKAGES; do
	dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing="$missing $p"
done
[ -z "$missing" ] && exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# shellcheck disable=SC2086
$SUDO apt-get install -y -qq --no-install-recommends $missing >/dev/null
