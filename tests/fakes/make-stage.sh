#!/bin/sh
# Builds the staged root that tests/sandbox lays over the machine's own (--stage DIR):
#   make-stage.sh STAGE NAMES FAKE [PATH=FILE ...]
# Each PATH=FILE copies FILE to PATH in the stage; the fake tool FAKE appears at every path that
# NAMES lists (hard links of one copy). A path under a directory that is a symbolic link on this
# machine (/sbin -> usr/sbin on a merged-/usr system) is staged at the link's target, since a real
# directory in the stage would hide the machine's own one inside the sandbox. The tree is built
# beside STAGE and put in its place at the end.
# With STAGE_EMULATOR set (a cross build: the programs are for another CPU), each program is kept
# under /usr/lib/tarnix-emulated and its path gets a small script that runs it under the emulator
# with the name it was called by, since the programs act by that name.
# With STAGE_STRIP set (the build's strip program), programs are staged without their symbols, as
# the firmware image carries them. Both apply to the programs of this build (under
# STAGE_BUILD_DIR) alone.
set -eu
[ $# -ge 3 ] || { echo "usage: $0 STAGE NAMES FAKE [PATH=FILE ...]" >&2; exit 2; }
stage=$1 names=$2 fake=$3
shift 3

new=$stage.new
rm -rf "$new" "$stage.old"
mkdir -p "$new"

# stage_path PATH: where PATH lands in the new tree (its directory resolved on this machine).
stage_path() {
	case $1 in
	/*) ;;
	*) echo "make-stage: '$1' is not an absolute path" >&2; exit 1 ;;
	esac
	case /$1/ in
	*/../* | */./*) echo "make-stage: '$1' has '.' or '..' in it" >&2; exit 1 ;;
	esac
	dir=$(realpath -m -- "${1%/*}/")
	echo "$new${dir%/}/${1##*/}"
}

place() { # place SOURCE PATH [ln]
	dest=$(stage_path "$2")
	if [ -e "$dest" ]; then
		echo "make-stage: $2 is staged twice" >&2
		exit 1
	fi
	mkdir -p "${dest%/*}"
	if [ "${3-}" = ln ]; then
		ln -- "$1" "$dest"
		return
	fi
	# (a program of this build: one of the machine's own, staged beside, is copied as it is)
	elf=
	case $1 in
	"${STAGE_BUILD_DIR:-/nonexistent}"/*)
		[ "$(head -c 4 -- "$1" | od -An -c | tr -d ' ')" = '177ELF' ] && elf=1 ;;
	esac
	if [ -n "$elf" ] && [ -n "${STAGE_EMULATOR-}" ]; then
		emulated=$((emulated + 1))
		mkdir -p "$new/usr/lib/tarnix-emulated"
		copy "$1" "$new/usr/lib/tarnix-emulated/$emulated"
		printf '#!/bin/sh\nexec %s -0 "$0" /usr/lib/tarnix-emulated/%s "$@"\n' \
			"$STAGE_EMULATOR" "$emulated" >"$dest"
		chmod 0755 "$dest"
	elif [ -n "$elf" ]; then
		copy "$1" "$dest"
	else
		cp -- "$1" "$dest"
	fi
}
emulated=0

copy() { # copy PROGRAM DEST: stripped when STAGE_STRIP is set
	if [ -n "${STAGE_STRIP-}" ]; then "$STAGE_STRIP" -o "$2" -- "$1"; else cp -- "$1" "$2"; fi
}

for item in "$@"; do
	place "${item#*=}" "${item%%=*}"
done

first=
while read -r path rest; do
	case $path in '' | '#'*) continue ;; esac
	[ -z "$rest" ] || { echo "make-stage: $names: one path a line ('$path $rest')" >&2; exit 1; }
	if [ -z "$first" ]; then
		place "$fake" "$path"
		chmod 0755 "$dest"
		first=$dest
	else
		place "$first" "$path" ln
	fi
done <"$names"

if [ -e "$stage" ]; then mv "$stage" "$stage.old"; fi
mv "$new" "$stage"
rm -rf "$stage.old"
