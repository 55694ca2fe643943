#!/bin/sh
# The second half of a boot, as the init program runs it, for real, inside the sandbox over the
# staged root: post_sysinit, check_bootfails, init_start (with startservices and the queued
# modules_wait), then init_stop, each through the installed commands. Every routine that is not
# built yet must report itself as such and the sequence must go on.
set -u

fail=0
ok() { echo "ok   - $1"; }
bad() { echo "FAIL - $1"; fail=1; }
same() { # same DESCRIPTION GOT WANT
	if [ "$2" = "$3" ]; then ok "$1"; else bad "$1: got '$2', want '$3'"; fi
}

[ "${SANDBOX-}" = 1 ] || { echo "REFUSING TO RUN: run this through tests/sandbox"; exit 1; }
if [ -w /proc/sys/kernel/hostname ] || [ -w /proc/sys/vm/swappiness ]; then
	echo "REFUSING TO RUN: global kernel settings are writable here"
	exit 1
fi

S=/sbin/service
N=/usr/sbin/nvram
T=/tmp/bootseq
mkdir -p $T
export SERVICE_JOURNAL=$T/journal
: >$SERVICE_JOURNAL

# The line numbers of journal lines, for order checks.
line_of() { grep -nxF -- "$1" $SERVICE_JOURNAL | head -1 | cut -d: -f1; }
before() { # before DESCRIPTION FIRST SECOND: FIRST's journal line comes before SECOND's
	a=$(line_of "$2") b=$(line_of "$3")
	if [ -n "$a" ] && [ -n "$b" ] && [ "$a" -lt "$b" ]; then ok "$1"; else
		bad "$1: '$2' (line ${a:-none}) before '$3' (line ${b:-none})"
	fi
}
# run STEP: the step exits 0, or 255 when it is itself not built; not-built routines listed.
run() {
	$S "$1" start >$T/$1.out 2>$T/$1.err
	rc=$?
	if [ $rc = 0 ] || { [ $rc = 255 ] && grep -q 'not available in this build' $T/$1.err; }; then
		ok "$1 ran (exit $rc, $(grep -c 'not available in this build' $T/$1.err) routines not built yet)"
	else
		bad "$1: exit $rc"; cat $T/$1.err
	fi
	if grep -v 'not available in this build' $T/$1.err | grep -q .; then
		sed 's/^/      stderr: /' $T/$1.err | grep -v 'not available' | head -5
	fi
}

# A store as a user left it: old layout, an old-style DHCP start, a user start-up script.
$N set router_name=edge >/dev/null
$N set nvram_ver=4 >/dev/null
$N set ath0_ssid=home >/dev/null
$N set dhcp_start=120 >/dev/null
$N set lan_ipaddr=192.168.7.1 >/dev/null
$N set rc_startup="echo started >$T/rc_startup.ran" >/dev/null
$N set init_services="cron dnsmasq" >/dev/null
$N commit

# ---------------------------------------------------------------- post_sysinit
run post_sysinit
same "radio keys renamed" "$($N get wlan0_ssid)" home
same "layout current" "$($N get nvram_ver)" 10
same "user's router name kept" "$($N get router_name)" edge
same "dhcp_start completed" "$($N get dhcp_start)" 192.168.7.120
same "missing defaults filled in" "$($N get wan_proto)" dhcp
same "IPv4 forwarding on" "$(cat /proc/sys/net/ipv4/ip_forward)" 1
same "host name" "$(hostname)" edge
same "passwd owner-only" "$(stat -c %a /tmp/etc/passwd)" 600
same "group" "$(stat -c %a /tmp/etc/group)" 644
same "/tmp sticky" "$(stat -c %a /tmp)" 1777
same "banner board line" "$(sed -n 3p /tmp/loginprompt)" "Board: $(grep '^name ' /etc/board | cut -d' ' -f2-)"
same "root's hash in passwd" "$(cut -d: -f2 /tmp/etc/passwd | head -1)" "$($N get http_passwd)"

# ---------------------------------------------------------------- check_bootfails
$N set boot_fails=0 >/dev/null
run check_bootfails
same "counter raised for this boot" "$($N get boot_fails)" 1
grep -qxF 'log init: no previous bootfails detected! (all ok)' $SERVICE_JOURNAL &&
	ok "counter log line" || bad "counter log line"

# ---------------------------------------------------------------- init_start
: >$SERVICE_JOURNAL
run init_start
same "boot completed: counter back to 0" "$($N get boot_fails)" 0
same "sysup" "$($N get sysup)" 1
before "startservices after the last LAN step" "crumb start_usteer" "run startservices"
before "startservices runs the first managed service" "run startservices" "run /sbin/service cron start"
before "... then the second" "run /sbin/service cron start" "run /sbin/service dnsmasq start"
before "managed services before the WAN" "run /sbin/service dnsmasq start" "crumb start_wan_boot"
before "the web server before the counter reset ends the boot" "crumb start_httpd" "run startservice_f modules_wait"
# Routines not built yet name themselves, one line each, and the sequence went on past them.
other=$(grep 'not available' $T/init_start.err | grep -cvE '^[a-z0-9_]+: not available in this build$')
same "not-built routines report themselves in the one form" "$other" 0
grep 'not available in this build' $T/init_start.err | sort -u | sed 's/^/      /'

# modules_wait runs in an invocation of its own: wait for the user's start-up script.
i=0
while [ ! -e $T/rc_startup.ran ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
same "modules_wait ran the user's start-up script" "$(cat $T/rc_startup.ran 2>&1)" started
same "the start-up script is root-only" "$(stat -c %a /tmp/.rc_startup)" 700

# ---------------------------------------------------------------- init_stop
: >$SERVICE_JOURNAL
$N set rc_shutdown="echo stopped >$T/rc_shutdown.ran" >/dev/null
run init_stop
before "stopservices stops in reverse order" "run /sbin/service dnsmasq stop" "run /sbin/service cron stop"
before "services before the WAN" "run /sbin/service cron stop" "crumb stop_wan"
same "shutdown script ran" "$(cat $T/rc_shutdown.ran 2>&1)" stopped

# ---------------------------------------------------------------- the live store
# A live store that cannot be opened (damaged) is kept aside and built anew from the flash image.
$N set marker=flash >/dev/null
$N commit
$N set marker=live >/dev/null
printf 'no store' >/tmp/nvram/data.mdb
$S check_bootfails start >/dev/null 2>$T/damaged.err
same "damaged live store: the boot step goes on (exit)" $? 0
same "... the store rebuilt from the flash image" "$($N get marker)" flash
same "... the damaged file kept aside" "$(cat /tmp/nvram/data.mdb.corrupt-* 2>&1)" "no store"
grep -q 'cannot be used.*kept as /tmp/nvram/data.mdb.corrupt-' $T/damaged.err &&
	ok "... and said so" || bad "... and said so: $(cat $T/damaged.err)"

[ $fail = 0 ] && echo "boot sequence: all checks passed" || echo "boot sequence: FAILED"
exit $fail
