#!/bin/sh
# The main job: boots a virtual Tarnix router between an ISP and a LAN host on this machine and
# shows it working. Installs the Debian packages it needs, configures and builds what the router
# runs (in BUILD_DIR, default build/, as scripts/test.sh), then starts lab/vrouter.
#   scripts/vrouter.sh [lab/vrouter options]     e.g. --profile port-forward, --shell lanhost,
#                                                --keep, --reboot; `lab/vrouter --help`
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build="${BUILD_DIR:-$top/build}"

"$top/scripts/install-deps.sh"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# only what the router needs: the staged root (service, nvram, the init program, the fakes)
cmake --build "$build" -j"$(nproc)" --target stage >/dev/null
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
exec $SUDO /usr/bin/python3 "$top/lab/vrouter" --build "$build" "$@"
