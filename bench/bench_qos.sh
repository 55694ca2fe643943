#!/bin/sh
# QoS on 10 and 200 per-address classes, in one sandbox run on this machine's kernel: processes
# spawned by program, our own CPU time beside that of tc for the same trees (bench_qos.cpp).
# Usage: bench/bench_qos.sh [build dir]   (run as root)
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)

exec "$top/tests/sandbox" --stage "$build/stage" -- /bin/sh -eu -c '
update-alternatives --set iptables /usr/sbin/iptables-legacy >/dev/null
update-alternatives --set ip6tables /usr/sbin/ip6tables-legacy >/dev/null
ip link add br0 type bridge
ip addr add 192.168.1.1/24 dev br0
ip link set br0 up
ip link add wan0 type veth peer name wan0p
ip addr add 198.51.100.2/24 dev wan0
ip link set wan0 up
ip link set wan0p up
export NVRAM_DIR=/tmp/bench-store NVRAM_FLASH=/tmp/bench-store.img
exec "$1/bench/bench_qos"
' bench-qos "$build"
