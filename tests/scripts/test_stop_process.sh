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

# One deaf to SIGTERM and slow to die (a large memory to give back): when the stop returns it
# is gone, so that a start right after it finds its port and files free.
slow=/tmp/stop_process.slow
mkdir -p "$slow"
ln -sf /usr/bin/python3 "$slow/redial"
"$slow/redial" -c 'import mmap, signal, sys, time
signal.signal(signal.SIGTERM, signal.SIG_IGN)
m = mmap.mmap(-1, 512 << 20)
for i in range(0, len(m), 4096):
    m[i] = 1
print("ready", flush=True)
time.sleep(60)' >"$slow/ready" &
i=0
while [ "$(cat "$slow/ready")" != ready ] && [ $i -lt 500 ]; do
	sleep 0.02
	i=$((i + 1))
done
[ "$(cat "$slow/ready")" = ready ] || fail "the slow redial did not start"
stop redial
running redial && fail "the slow redial is still there when its stop returned (after $ms ms)"
wait
echo "daemon deaf to SIGTERM and slow to die gone when its stop returned, after $ms ms"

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

# ---------------------------------------------------------------- every plain stop routine
# One row per service: its daemons (process name and description, in the order they are
# stopped), the files its stop removes, and a setting the stop depends on. Each daemon runs as
# sleep under its name and each file exists before the stop; afterwards the daemons are gone,
# the "successfully stopped" lines of the log are exactly theirs in the row's order, and the
# files are gone.
bin=/tmp/stop_process.bin
mkdir -p "$bin"
run_as() {
	[ -e "$bin/$1" ] || ln -s "$(command -v sleep)" "$bin/$1"
	"$bin/$1" 60 &
	i=0
	while ! running "$1" && [ $i -lt 100 ]; do
		sleep 0.01
		i=$((i + 1))
	done
}
# each_daemon ROW-DAEMONS COMMAND: COMMAND NAME DESCRIPTION for every daemon of a row.
each_daemon() {
	rest=$1
	while [ -n "$rest" ]; do
		one=${rest%%;*}
		if [ "$one" = "$rest" ]; then rest=; else rest=${rest#*;}; fi
		"$2" "${one%%:*}" "${one#*:}"
	done
}
want_line() { want="$want$1: $2 successfully stopped
"; }
start_daemon() { run_as "$1"; }
check_gone() { ! running "$1" || fail "$svc stop left $1 running"; }

while IFS='|' read -r svc daemons files setting; do
	[ -z "$setting" ] || nvram set "$setting" >/dev/null
	want=
	each_daemon "$daemons" want_line
	[ "$svc" = pptpd ] && want="${want}pptpd: daemon successfully stopped
"
	each_daemon "$daemons" start_daemon
	for f in $files; do
		mkdir -p "$(dirname "$f")"
		case $f in
		*/chilli1) mkdir -p "$f" && touch "$f/chilli.pid" ;;
		*) echo x >"$f" ;;
		esac
	done
	stop "$svc"
	# (other steps of a stop may log lines of their own)
	got=$(logged | grep ' successfully stopped$')
	[ "$got
" = "$want" ] || fail "$svc stop logged '$got', expected '$want'"
	each_daemon "$daemons" check_gone
	for f in $files; do
		[ -e "$f" ] && fail "$svc stop left $f"
	done
	wait 2>/dev/null
done <<'ROWS'
chilli|chilli:daemon|/tmp/chilli/chilli.conf /tmp/chilli/hotss.conf /tmp/chilli/ip-up.sh /tmp/chilli/ip-down.sh /var/run/chilli1|
cron|cron:daemon||
ddns|inadyn:dynamic dns daemon||
dhcp6c|dhcp6c:daemon||
dhcp6s|dhcp6s:daemon||
dhcpfwd|dhcpfwd:dhcp forwarder||
dnsmasq|dnsmasq:daemon|/tmp/resolv.dnsmasq|
freeradius|radiusd:daemon||
ftpsrv|proftpd:FTP Server|/tmp/proftpd/etc/passwd /tmp/proftpd/etc/proftpd.conf /tmp/proftpd/etc/proftpd.scoreboard|
heartbeat|bpalogin:bpalogin|/tmp/ppp/link|
heartbeat_boot|bpalogin:bpalogin|/tmp/ppp/link|
heartbeat_redial|bpalogin:bpalogin|/tmp/ppp/link|
httpd|httpd:daemon|/var/run/httpd.pid|
igmprt|igmprt:multicast daemon||
iptqueue|iptqueue:daemon||
ipvs|ipvsadm:ipvs daemon||
l2tp|pppd:daemon;xl2tpd:daemon;listen:connectivity listener|/tmp/ppp/link|
lltd|lld2d:daemon||
mactelnetd|mactelnetd:daemon||
notifier|notifier:conntrack notifier||
nstxd|nstxd:daemon||
ntpc|ntpclient:Network Time Protocol client||
olsrd|olsrd:daemon||
openvpn|openvpn:OpenVPN daemon (Client)||
openvpn_wandone|openvpn:OpenVPN daemon (Client)||openvpncl_enable=1
openvpnserver|openvpnserver:OpenVPN daemon (Server)||
openvpnserverwan|openvpnserver:OpenVPN daemon (Server)||openvpn_onwan=1
openvpnserversys|openvpnserver:OpenVPN daemon (Server)||openvpn_onwan=0
pppoe|pppd:pppoe process|/tmp/ppp/link|wan_vdsl=0
pppoe_dual|pppd:pppoe daemon|/tmp/ppp/link|
pppoerelay|pppoe-relay:daemon||
pppoeserver|pppoe-server:daemon||
pptp|pppd:daemon;pptp:daemon;listen:activity daemon|/tmp/ppp/link|
pptpd|pptpd:pptp server;bcrelay:pptp broadcast relay|/tmp/pptp_connected|
privoxy|privoxy:daemon||
process_monitor|process_monitor:daemon||
radio_timer|radio_timer:daemon||
radvd|radvd:daemon|/var/run/radvd.pid|
redial|redial:ppp redial daemon||
resetbutton|resetbutton:daemon||
samba3|smbd:samba daemon;nmbd:daemon|/var/run/smbd-smb.conf.pid /var/run/nmbd-smb.conf.pid|
snmp|snmpd:daemon||
speedchecker|scc:speedchecker||
splashd|nodogsplash:nodogsplash daemon||
sshd|dropbear:ssh daemon||
stabridge|relayd:Client Bridge Relay Daemon||
syslog|klogd:kernel log daemon;syslogd:syslog daemon||
telnetd|telnetd:daemon||
ttraff|ttraff:traffic counter daemon||
ubus|ubusd:daemon||
upnpd|miniupnpd:daemon|/var/run/miniupnpd.pid|
usteer|usteerd:daemon||
vncrepeater|repeater:daemon||
watchdog|watchdog:watchdog timer||
wifidog|wifidog:daemon||
wland|wland:daemon||
wol|wol:Wake On LAN Daemon||
zebra|watchfrr:daemon;zebra:daemon;ripd:daemon;ospfd:daemon;ospf6d:daemon;bgpd:daemon||
ROWS
echo "every plain stop routine checked"

# ---------------------------------------------------------------- stops forget the recorded states
# A service with a key list and a process name checks its daemon only while its keys are
# unchanged: after its stop the next start finds them changed (notifier alone keeps them).
proc_checked() {
	rm -f "$J"
	SERVICE_JOURNAL=$J service "$1" start >/dev/null 2>&1
	grep -qx "debug $1_proc exists, check process" "$J"
}
nvram set syslogd_enable=0 >/dev/null # so that start_syslog starts no daemon
for svc in ftpsrv mactelnetd snmp sshd syslog telnetd ttraff vncrepeater wol notifier; do
	service "$svc" start -f >/dev/null 2>&1
	proc_checked "$svc" || fail "$svc: a start did not record the states"
	service "$svc" stop >/dev/null 2>&1
	if [ "$svc" = notifier ]; then
		proc_checked "$svc" || fail "notifier: its stop forgot the recorded states"
	else
		proc_checked "$svc" && fail "$svc: its stop kept the recorded states"
	fi
done

# ---------------------------------------------------------------- shutdown order
# Table order first (chilli, then zebra), then the fixed tail (the log daemons).
for p in chilli zebra syslogd klogd; do run_as $p; done
rm -f "$J"
SERVICE_JOURNAL=$J service shutdown >/dev/null 2>&1 || fail "service shutdown: status $?"
touch "$J"
order=$(grep -E '^log (chilli|zebra|klogd|syslogd): .* successfully stopped$' "$J" | cut -d' ' -f2 | tr '\n' ' ')
[ "$order" = "chilli: zebra: klogd: syslogd: " ] || fail "shutdown stopped in the order '$order'"
for p in chilli zebra syslogd klogd; do running $p && fail "shutdown left $p running"; done
wait 2>/dev/null

[ "$failures" -eq 0 ] || exit 1
echo "stop_process: all checks passed"
