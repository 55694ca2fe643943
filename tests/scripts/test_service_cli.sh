#!/bin/sh
# The installed service command, run as separate processes inside the sandbox: exit statuses,
# standard error, the dispatcher's journal lines and the start rule with the real settings store
# (written with the nvram command between the runs).
set -u
here=$(cd "$(dirname "$0")" && pwd)
golden="$here/../unit/golden/usage.txt"
work=$(mktemp -d /tmp/test_service_cli.XXXXXX)
J=$work/journal
failures=0

fail() {
	echo "FAIL: $*" >&2
	failures=$((failures + 1))
}

# run ARGS...: runs service; sets $st and leaves stdout, stderr, journal in $work.
run() {
	rm -f "$J"
	SERVICE_JOURNAL=$J service "$@" >"$work/out" 2>"$work/err"
	st=$?
	touch "$J"
	grep '^debug ' "$J" | cut -c7- >"$work/debug"
}

expect_status() { [ "$st" -eq "$1" ] || fail "$2: exit status $st, expected $1"; }
expect_err() {
	printf '%s' "$1" >"$work/want"
	cmp -s "$work/want" "$work/err" || fail "$2: stderr was '$(cat "$work/err")'"
}
# expect_debug NAME LINE...: the dispatcher's debug lines, exactly.
expect_debug() {
	what=$1
	shift
	printf '%s\n' "$@" >"$work/want"
	cmp -s "$work/want" "$work/debug" || fail "$what: debug lines were: $(tr '\n' '|' <"$work/debug")"
}
# The start routine ran: it said it is not built yet, or it left a command or log line.
started() { [ -s "$work/err" ] || grep -qv '^\(debug\|crumb\) ' "$J"; }
# expect_ran ROUTINE WHAT: the dispatched ROUTINE ran; 255 when it is a placeholder that said so
# (and it said so once), else 0.
expect_ran() {
	if grep -q "^$1: not available in this build\$" "$work/err"; then
		expect_status 255 "$2 ($1 not built)"
		[ "$(grep -c "^$1: not available" "$work/err")" -eq 1 ] || fail "$2: $1 ran more than once"
	else
		expect_status 0 "$2"
	fi
}

# ---------------------------------------------------------------- usage
for args in "" "lan" "shutdown_not"; do
	# shellcheck disable=SC2086
	run $args
	expect_status 255 "usage ($args)"
	cmp -s "$golden" "$work/out" || fail "usage ($args) differs from the golden text"
	expect_err "" "usage ($args)"
done

# ---------------------------------------------------------------- not found
run nosuch start
expect_status 255 "unknown service"
expect_err "method nosuch not found
" "unknown service"
expect_debug "unknown service" "call service for nosuch" "function start_nosuch not found"

run Lan start
expect_status 255 "letter case"
expect_err "method Lan not found
" "letter case"

for action in start restart; do
	run dhcpc $action
	expect_status 255 "dhcpc $action"
	expect_err "" "dhcpc $action"
	expect_debug "dhcpc $action" "call service for dhcpc" "function ${action}_dhcpc not found"
done

run lan frobnicate
expect_status 255 "unknown action"
expect_err "" "unknown action"

# ---------------------------------------------------------------- restart shapes
# chilli's restart is its start routine, run once.
run chilli restart
expect_debug "chilli restart" "call service for chilli" "call restart for chilli"
expect_ran start_chilli "chilli restart"

run lan restart
expect_debug "lan restart" "call service for lan" "call restart for lan"

# ---------------------------------------------------------------- main
run ipfmt main b 192.168.1.1 255.255.255.0
expect_debug "ipfmt main" "call service for ipfmt" "call main for ipfmt"
expect_status 0 "ipfmt main"
expect_err "" "ipfmt main"
[ "$(cat "$work/out")" = "192.168.1.255" ] || fail "ipfmt main printed '$(cat "$work/out")'"

# ---------------------------------------------------------------- the start rule across processes
# No key list, no process name: always started, nothing checked.
run lan start
expect_debug "lan start" "call service for lan" "call start for lan"
started || fail "lan start did not run start_lan"

# Key list only.
nvram set pptp_pass=1 >/dev/null
run vpn_modules start
started || fail "vpn_modules: first start skipped"
run vpn_modules start
expect_status 0 "vpn_modules unchanged"
started && fail "vpn_modules: started although nothing changed"
expect_debug "vpn_modules unchanged" "call service for vpn_modules" "call start for vpn_modules" \
	"vpn_modules_deps exists, check nvram params pptp_pass"
run vpn_modules start -f
started || fail "vpn_modules: -f did not start"
run vpn_modules start
started && fail "vpn_modules: started after -f although nothing changed"
nvram set pptp_pass=0 >/dev/null
run vpn_modules start
started || fail "vpn_modules: a changed key did not start"
run vpn_modules stop
expect_status 0 "vpn_modules stop"
run vpn_modules start
started || fail "vpn_modules: start after stop skipped"

# Key list and process name: a running daemon with unchanged keys is left alone.
run ftpsrv start
expect_ran start_ftpsrv "ftpsrv first start"
run ftpsrv start
expect_ran start_ftpsrv "ftpsrv start without daemon"
expect_debug "ftpsrv without daemon" "call service for ftpsrv" "call start for ftpsrv" \
	"ftpsrv_deps exists, check nvram params proftpd_acctserverport proftpd_authserverip proftpd_enable proftpd_anon_subdir proftpd_authserverport proftpd_anon proftpd_port proftpd_anon_dir proftpd_rad proftpd_wan proftpd_sharedkey samba3_users samba3_shares" \
	"ftpsrv_proc exists, check process" \
	"process died or is not existing, trigger restart"
cp "$(command -v sleep)" "$work/proftpd"
"$work/proftpd" 60 &
daemon=$!
i=0
while [ ! -r /proc/$daemon/comm ] || [ "$(cat /proc/$daemon/comm)" != proftpd ]; do
	i=$((i + 1))
	[ $i -gt 100 ] && break
	sleep 0.05
done
run ftpsrv start
expect_status 0 "ftpsrv with daemon"
expect_err "" "ftpsrv with daemon"
sed -n '$p' "$work/debug" | grep -qx 'ftpsrv_proc exists, check process' ||
	fail "ftpsrv with daemon: last debug line '$(sed -n '$p' "$work/debug")'"
kill "$daemon" 2>/dev/null
wait "$daemon" 2>/dev/null

# ---------------------------------------------------------------- shutdown
run shutdown
expect_status 0 "shutdown"
[ -s "$work/out" ] && fail "shutdown printed on stdout"
expect_debug "shutdown" "call service for shutdown"

rm -rf "$work"
if [ "$failures" -ne 0 ]; then
	echo "$failures failure(s)" >&2
	exit 1
fi
echo "all passed"
