#!/bin/sh
# The fake tool as installed in the staged root (runs in the sandbox): journal lines, exit
# statuses, output, daemons that pidof finds, SIGTERM handling, interfaces and files it makes.
set -u
[ "${SANDBOX-}" = 1 ] || { echo "test_fake: run me inside tests/sandbox --stage BUILD/stage" >&2; exit 1; }
work=$(mktemp -d /tmp/test_fake.XXXXXX)
F=/tmp/fakes
failures=0

fail() {
	echo "FAIL: $*" >&2
	failures=$((failures + 1))
}
expect() { # expect WHAT WANT GOT
	[ "$2" = "$3" ] || fail "$1: got '$3', expected '$2'"
}
control() { # control NAME LINE...: the control file of NAME
	name=$1
	shift
	mkdir -p $F
	printf '%s\n' "$@" >"$F/$name"
}
reset() {
	rm -rf $F "$work/j"
}
# gone PID: true once PID has ended (not even a zombie), within about two seconds
gone() {
	i=0
	while [ $i -lt 100 ]; do
		[ -e /proc/$1 ] || return 0
		case $(cut -d' ' -f3 /proc/$1/stat 2>/dev/null) in Z | '') return 0 ;; esac
		sleep 0.02
		i=$((i + 1))
	done
	return 1
}
alive() { [ -e /proc/$1 ] && [ "$(cut -d' ' -f3 /proc/$1/stat)" != Z ]; }

# --- journal lines: the runner's quoting, both journals, one line each ---------------------------
nl='
'
# argument | its journal word
while IFS='|' read -r word quoted; do
	reset
	[ "$word" = "<nl>" ] && word="x${nl}y"
	[ "$word" = "<empty>" ] && word=
	SERVICE_JOURNAL=$work/j mtd write "$word"
	expect "journal of [$word]" "fake mtd write $quoted" "$(cat "$work/j")"
	expect "fakes journal of [$word]" "fake mtd write $quoted" "$(cat $F/journal)"
done <<'EOF'
A-Za-z0-9_./:=@%+,-|A-Za-z0-9_./:=@%+,-
a b|'a b'
it's|'it'\''s'
<empty>|''
$HOME*|'$HOME*'
<nl>|'x\ny'
EOF
reset
SERVICE_JOURNAL=$F/journal /sbin/mtd -q erase linux
expect "called by path, journal named twice" "fake /sbin/mtd -q erase linux" "$(cat $F/journal)"
reset
ledtool 1 && setmac eth0
expect "no SERVICE_JOURNAL" "fake ledtool 1
fake setmac eth0" "$(cat $F/journal)"
expect "journal mode" 600 "$(stat -c %a $F/journal)"

# --- exit status and output ----------------------------------------------------------------------
reset
out=$(vconfig add eth0 2 2>"$work/err")
expect "no control file: status" 0 "$?"
expect "no control file: output" "" "$out$(cat "$work/err")"
for n in 0 3 255; do
	control vconfig "exit $n"
	vconfig add eth0 2
	expect "exit $n" "$n" "$?"
done
control iwpriv '# a comment' '' 'stdout a\nb\tc\\d\q\n' 'stdout second' 'stderr oops\n' 'exit 2'
iwpriv wlan0 get_mode >"$work/out" 2>"$work/err"
expect "stdout+stderr: status" 2 "$?"
printf 'a\nb\tc\\d\\q\nsecond' >"$work/want"
cmp -s "$work/want" "$work/out" || fail "stdout text: got '$(od -c "$work/out")'"
expect "stderr text" "oops" "$(cat "$work/err")"

# a broken control file is a set-up fault: status 125 and a message
for bad in 'frobnicate 1' 'exit x' 'daemon yes' 'create_if name-far-too-long0'; do
	control wol "$bad"
	wol 2>"$work/err"
	expect "bad control line '$bad': status" 125 "$?"
	[ -s "$work/err" ] || fail "bad control line '$bad': no message"
done

# --- daemons ---------------------------------------------------------------------------------------
reset
control process_monitor 'daemon 1' "pidfile $work/pm.pid" 'stdout started\n'
process_monitor -f >"$work/out"
expect "daemon: parent's status" 0 "$?"
expect "daemon: output" "started" "$(cat "$work/out")"
pid=$(cat "$work/pm.pid")
# (a child still holding its caller's output would hang a "$(...)" for ever)
expect "daemon: its standard files" "/dev/null /dev/null /dev/null" \
	"$(readlink /proc/$pid/fd/0) $(readlink /proc/$pid/fd/1) $(readlink /proc/$pid/fd/2)"
expect "daemon: pidof finds the pidfile's pid" "$pid" "$(pidof process_monitor)"
expect "daemon: comm" process_monitor "$(cat /proc/$pid/comm)"
# session id (field 6) is its own pid: setsid
expect "daemon: own session" "$pid" "$(cut -d' ' -f6 /proc/$pid/stat)"
expect "daemon: one journal line" "fake process_monitor -f" "$(cat $F/journal)"
kill -HUP "$pid"
# the handler's journal line, once it has run (a loaded machine may take its time)
i=0
while [ $i -lt 250 ] && ! grep -q "^fake-signal process_monitor HUP$" $F/journal; do
	sleep 0.02
	i=$((i + 1))
done
alive "$pid" || fail "daemon died of SIGHUP"
expect "daemon: SIGHUP journalled" "fake process_monitor -f
fake-signal process_monitor HUP" "$(cat $F/journal)"
kill -TERM "$pid"
gone "$pid" || fail "daemon survived SIGTERM"
[ -z "$(pidof process_monitor)" ] || fail "pidof still finds process_monitor"

# argv[0] names it, whatever the path it was started by: comm is that name
control ubusd 'daemon 1' "pidfile $work/u.pid"
ln -s /usr/sbin/ubusd "$work/other-path"
bash -c 'exec -a ubusd "$0"' "$work/other-path"
pid=$(cat "$work/u.pid")
expect "argv[0] ubusd by another path: pidof" "$pid" "$(pidof ubusd)"
kill -KILL "$pid"
gone "$pid" || fail "ubusd survived SIGKILL"

control wland 'daemon 1' 'ignore_term 1' 'exit_on_term_after_ms 0' "pidfile $work/w.pid"
wland
pid=$(cat "$work/w.pid")
kill -TERM "$pid"
sleep 0.3
alive "$pid" || fail "ignore_term: died of SIGTERM"
kill -KILL "$pid"
gone "$pid" || fail "ignore_term: survived SIGKILL"

# (a second of delay: a look after 150 ms still comes before it when the machine is loaded)
control radio_timer 'daemon 1' 'exit_on_term_after_ms 1000' "pidfile $work/r.pid"
radio_timer
pid=$(cat "$work/r.pid")
kill -TERM "$pid"
sleep 0.15
alive "$pid" || fail "exit_on_term_after_ms 1000: gone after 150 ms"
gone "$pid" || fail "exit_on_term_after_ms 1000: still there 2 s later"

# foreground: the called process itself stays, on the standard files its caller gave it (pppd
# on xl2tpd's terminal), until a signal ends it
control pppd 'foreground 1'
pppd call x >"$work/fg.out" 2>&1 &
pid=$!
sleep 0.3
alive "$pid" || fail "foreground: gone at once"
expect "foreground: the caller's own child" "$pid" "$(pidof pppd)"
kill -TERM "$pid"
gone "$pid" || fail "foreground: survived SIGTERM"
wait "$pid" 2>/dev/null
expect "foreground: ended by the signal" 143 "$?"

# --- interfaces and files --------------------------------------------------------------------------
control setmac 'create_if ath0' 'create_if ath0' "mkdir $work/a/b" "touch $work/a/b/f"
setmac
expect "create_if: status" 0 "$?"
ip -d -o link show ath0 | grep -q 'tun type tap .*persist on' ||
	fail "create_if: no persistent tap ath0: $(ip -d -o link show ath0 2>&1)"
[ -f "$work/a/b/f" ] || fail "mkdir/touch: no $work/a/b/f"

rm -rf "$work" $F
ip link del ath0 2>/dev/null
if [ "$failures" -ne 0 ]; then
	echo "$failures failure(s)" >&2
	exit 1
fi
echo "all passed"
