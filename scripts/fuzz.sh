#!/bin/sh
# The long fuzz run, before a release: every fuzz target (or those named) for SECONDS each
# (default 600), in the sanitizer build (build/sanitize, made here as scripts/test.sh makes it).
#   scripts/fuzz.sh [SECONDS] [TARGET...]        e.g. scripts/fuzz.sh 1800 dhcpc_env ppp_env
# A crash prints its input in base64: save it as tests/fuzz/corpus/<target>/crash-<what>.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build="${BUILD_DIR:-$top/build}"
san="$build/sanitize"
[ "$(id -u)" -eq 0 ] || { echo "scripts/fuzz.sh: the sandbox needs real root: sudo $0 $*" >&2; exit 1; }
seconds=${1:-600}
[ $# -eq 0 ] || shift
"$top/scripts/install-deps.sh"
cmake -S "$top" -B "$san" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
	-DCMAKE_CXX_COMPILER=clang++ -DTARNIX_SANITIZE=ON >/dev/null
cmake --build "$san" -j"$(nproc)" >/dev/null
cd "$san"
regex='^fuzz\.'
[ $# -eq 0 ] || regex="^fuzz\\.($(echo "$*" | tr ' ' '|'))\$"
FUZZ_SECONDS=$seconds exec ctest -j"$(nproc)" --output-on-failure --timeout $((seconds + 300)) \
	-R "$regex"
