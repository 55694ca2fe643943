#!/bin/sh
# Builds the router's commands for its CPU: 32-bit ARM (hard float) and 32-bit little-endian MIPS,
# with Debian's cross compilers, and optionally runs the unit tests under user-mode emulation.
#
#   scripts/cross-build.sh [arm|mipsel|all] [--test [ctest arguments...]]
#
# Per target, in build/cross/<target>/ (CROSS_BUILD_DIR to change the parent folder; BUILD_DIR
# moves it with the host build):
#   sysroot/   the target's extra libraries (LMDB), fetched as Debian packages of the target
#              architecture with a private package list (apt state under apt/), unpacked with
#              dpkg-deb -x: the machine's own package architectures are not changed;
#   build/     the CMake build: service, nvram and init, static and stripped in build/stripped/,
#              the unit tests built with GoogleTest from Debian's sources (/usr/src/googletest).
# --test runs those unit tests under qemu-user-static, each in the sandbox (needs root).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
parent="${CROSS_BUILD_DIR:-${BUILD_DIR:-$top/build}/cross}"

which=all
[ $# -gt 0 ] && case $1 in arm | mipsel | all) which=$1; shift ;; esac
run_tests=
if [ "${1-}" = --test ]; then run_tests=1; shift; fi

"$top/scripts/install-deps.sh"

triplet_of() {
	case $1 in
	arm) echo arm-linux-gnueabihf ;;
	mipsel) echo mipsel-linux-gnu ;;
	esac
}
debarch_of() {
	case $1 in
	arm) echo armhf ;;
	mipsel) echo mipsel ;;
	esac
}

# make_sysroot TARGET DIR: the target's LMDB (headers, static archive) under DIR/sysroot.
make_sysroot() {
	arch=$(debarch_of "$1")
	dir=$2
	stamp="$dir/sysroot/.done"
	[ -e "$stamp" ] && return 0
	apt="$dir/apt"
	mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$dir/debs"
	set -- -o Dir::State::Lists="$apt/lists" -o Dir::Cache="$apt/cache" \
		-o APT::Architecture="$arch" -o APT::Architectures::="$arch" \
		-o Dir::State::status=/dev/null -o Debug::NoLocking=1
	apt-get -qq "$@" update
	# apt's download user cannot write into root's build tree: fetch as root.
	(cd "$dir/debs" && apt-get -qq "$@" -o APT::Sandbox::User=root download \
		"liblmdb-dev:$arch" "liblmdb0:$arch")
	rm -rf "$dir/sysroot"
	mkdir -p "$dir/sysroot"
	for deb in "$dir"/debs/*.deb; do dpkg-deb -x "$deb" "$dir/sysroot"; done
	touch "$stamp"
}

build_target() {
	t=$1
	shift
	triplet=$(triplet_of "$t")
	dir="$parent/$t"
	make_sysroot "$t" "$dir"
	cmake -S "$top" -B "$dir/build" -DCMAKE_BUILD_TYPE=MinSizeRel \
		-DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchain-$triplet.cmake" \
		-DTARNIX_SYSROOT="$dir/sysroot" -DTARNIX_BENCH=OFF >/dev/null
	# (the MIPS link warns once per object that it mixes call conventions: kept in the log)
	cmake --build "$dir/build" -j"$(nproc)" >"$dir/build.log" 2>&1 || {
		tail -40 "$dir/build.log" >&2
		exit 1
	}
	mkdir -p "$dir/build/stripped"
	for cmd in service nvram init; do
		"$triplet-strip" -o "$dir/build/stripped/$cmd" "$dir/build/$cmd"
	done
	printf '%s: ' "$t"
	wc -c "$dir/build/stripped/service" "$dir/build/stripped/nvram" "$dir/build/stripped/init" |
		awk '$2 != "total" { printf "%s %s bytes  ", $2, $1 } END { print "" }' |
		sed "s|$dir/build/stripped/||g"
	if [ -n "$run_tests" ]; then
		(cd "$dir/build" && ctest -j"$(nproc)" --output-on-failure -L unit "$@")
	fi
}

case $which in
all) for t in arm mipsel; do build_target "$t" "$@"; done ;;
*) build_target "$which" "$@" ;;
esac
