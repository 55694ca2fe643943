#!/bin/sh
# Stop routines of the installed service command against the fake tool running under the
# daemons' names: a daemon that ends on SIGTERM goes at once, one deaf to it is killed after
# about two seconds, both are reported stopped, and a routine stops its processes in its order.
set -u
failures=0
fail() {
	echo "FAIL: $*" >&2
	failures=$((failures + 1))
}
J=/tmp/stop_process.journal
mkdir -p /tmp/fakes

now_ms() { echo $(($(date +%s%N) / 1000000)); }
running() { pgrep -x "$1" >/dev/null; }

# start NAME [CONTROL LINE...]: the fake tool stays running as NAME.
start() {
	name=$1
	shift
	printf '%s\n' "daemon 1" "$@" >/tmp/fakes/"$name"
	"$name" || fail "$name did not start"
	i=0
	while ! running "$name" && [ $i -lt 100 ]; do
		sleep 0.01
		i=$((i + 1))
	done
	running "$name" || fail "$name is not running"
}

# stop SERVICE: runs its stop; $ms is how long it took.
stop() {
	rm -f "$J"
	t0=$(now_ms)
	SERVICE_JOURNAL=$J service "$1" stop 2>/dev/null || fail "service $1 stop: status $?"
	ms=$(($(now_ms) - t0))
	touch "$J"
}
logged() { grep '^log ' "$J" | cut -c5-; }

# A daemon that ends on SIGTERM: gone within the first poll, no kill.
start wland
stop wland
running wland && fail "wland still runs"
[ "$ms" -lt 200 ] || fail "the polite wland took $ms ms"
[ "$(logged)" = "wland: daemon successfully stopped" ] || fail "wland log: $(logged)"
echo "polite daemon stopped in $ms ms"

# One deaf to SIGTERM: killed after the 2 s of polls, and still reported stopped.
start redial "ignore_term 1"
stop redial
running redial && fail "redial still runs"
[ "$ms" -ge 1900 ] && [ "$ms" -lt 2600 ] || fail "the deaf redial took $ms ms"
want="redial: ppp redial daemon hanging, send SIGKILL
redial: ppp redial daemon successfully stopped"
[ "$(logged)" = "$want" ] || fail "redial log: $(logged)"
echo "daemon deaf to SIGTERM killed after $ms ms"

# No process of the name: nothing logged, no wait.
stop wland
[ -z "$(logged)" ] || fail "wland not running, yet logged: $(logged)"
[ "$ms" -lt 200 ] || fail "stopping no wland took $ms ms"

# Several processes in the routine's order: pppd (deaf), pptp, listen; the link file goes first.
start pppd "ignore_term 1"
start pptp
start listen
mkdir -p /tmp/ppp
echo ppp0 >/tmp/ppp/link
stop pptp
for p in pppd pptp listen; do running $p && fail "$p still runs after service pptp stop"; done
[ -e /tmp/ppp/link ] && fail "/tmp/ppp/link is still there"
want="pppd: daemon hanging, send SIGKILL
pppd: daemon successfully stopped
pptp: daemon successfully stopped
listen: activity daemon successfully stopped"
[ "$(logged)" = "$want" ] || fail "pptp log: $(logged)"

[ "$failures" -eq 0 ] || exit 1
echo "stop_process: all checks passed"
