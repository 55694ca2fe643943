#!/bin/sh
# The init program's commands inside the sandbox: /sbin/rc reached through the event-script
# links of udhcpc and pppd becomes the service call in the same process with the environment
# intact; startservices / stopservices / startservice / stopservice / startservice_f / restart
# call /sbin/service as documented. /sbin/service is replaced by a recorder here (the overlay
# vanishes with the sandbox).
set -u

fail=0
ok() { echo "ok   - $1"; }
bad() { echo "FAIL - $1"; fail=1; }
same() { # same DESCRIPTION GOT WANT
	if [ "$2" = "$3" ]; then ok "$1"; else bad "$1: got '$2', want '$3'"; fi
}

[ "${SANDBOX-}" = 1 ] || { echo "REFUSING TO RUN: run this through tests/sandbox"; exit 1; }

T=/tmp/initprog
mkdir -p $T
N=/usr/sbin/nvram
real=$(readlink -f /sbin/service)
cp "$real" $T/service.real
# The recorder: its pid, its arguments and the event's variables, one call a line.
cat >"$real" <<EOF
#!/bin/sh
echo "\$\$|\$*|ip=\${ip-unset}|interface=\${interface-unset}|IPREMOTE=\${IPREMOTE-unset}|PATH=\${PATH-unset}" >>$T/calls
[ "\${SLOW-}" = 1 ] && sleep 2
exit \${EXIT_WITH-0}
EOF
chmod 0755 "$real"

# ---------------------------------------------------------------- /sbin/rc
ln -sf /sbin/rc /tmp/dhcpc
mkdir -p /tmp/ppp
ln -sf /sbin/rc /tmp/ppp/ip-up
ln -sf /sbin/rc /tmp/ppp/ip-down
ln -sf /sbin/rc /tmp/dhcpc_tv

# exec, not fork: the recorder has the pid of the shell that exec'd the link.
: >$T/calls
ip=192.0.2.10 interface=ixp1 sh -c 'echo $$ >'$T'/pid; exec /tmp/dhcpc bound'
same "dhcpc event, same process, environment intact" "$(cut -d"|" -f1-5 $T/calls)" \
	"$(cat $T/pid)|dhcpc main bound|ip=192.0.2.10|interface=ixp1|IPREMOTE=unset"

: >$T/calls
IPREMOTE=198.51.100.1 /tmp/ppp/ip-up ppp0 /dev/ttyS0 115200 203.0.113.5 198.51.100.1 wan
same "ip-up with pppd's arguments" "$(cut -d"|" -f2-5 $T/calls)" \
	"ipup main ppp0 /dev/ttyS0 115200 203.0.113.5 198.51.100.1 wan|ip=unset|interface=unset|IPREMOTE=198.51.100.1"

: >$T/calls
/tmp/ppp/ip-down ppp0 /dev/ttyS0
same "ip-down" "$(cut -d'|' -f2 $T/calls)" "ipdown main ppp0 /dev/ttyS0"

: >$T/calls
/tmp/dhcpc_tv renew
same "IPTV client events" "$(cut -d'|' -f2 $T/calls)" "dhcpc_tv main renew"

# dhcp6c runs its script with its own variables only: no PATH (one is given), the rest intact.
: >$T/calls
env -i new_domain_name=isp.example. sh -c 'exec /sbin/dhcp6c-state' 2>/dev/null
same "DHCPv6 client event, a PATH given" "$(cut -d'|' -f2,6 $T/calls)" \
	"dhcp6c_state main|PATH=/sbin:/usr/sbin:/bin:/usr/bin"
: >$T/calls
PATH=/usr/bin:/bin /sbin/dhcp6c-state
same "... a PATH of its own kept" "$(cut -d'|' -f6 $T/calls)" "PATH=/usr/bin:/bin"

EXIT_WITH=3 /tmp/dhcpc leasefail
same "the service's exit status is the script's" $? 3

: >$T/calls
/sbin/rc bound 2>/dev/null
same "rc under its own name does nothing" "$? $(wc -l <$T/calls)" "1 0"

# ---------------------------------------------------------------- the service commands
: >$T/calls
$N set init_services="cron dnsmasq sshd" >/dev/null
/sbin/startservices
same "startservices: in order" "$(cut -d'|' -f2 $T/calls | tr '\n' ,)" "cron start,dnsmasq start,sshd start,"
: >$T/calls
/sbin/stopservices
same "stopservices: reverse order" "$(cut -d'|' -f2 $T/calls | tr '\n' ,)" "sshd stop,dnsmasq stop,cron stop,"

: >$T/calls
$N set init_services="cron bad;name dnsmasq" >/dev/null
/sbin/startservices 2>$T/err
same "a word that is no service name is refused" "$(cut -d'|' -f2 $T/calls | tr '\n' ,)" "cron start,dnsmasq start,"
grep -q "no service name" $T/err && ok "... with a message" || bad "... with a message"

: >$T/calls
$N unset init_services
/sbin/startservices
same "default list when init_services is empty" "$(cut -d'|' -f2 $T/calls | head -2 | tr '\n' ,)" "cron start,dnsmasq start,"

: >$T/calls
/sbin/startservice dnsmasq
/sbin/stopservice dnsmasq
same "startservice / stopservice" "$(cut -d'|' -f2 $T/calls | tr '\n' ,)" "dnsmasq start,dnsmasq stop,"
: >$T/calls
/sbin/stopservice dhcp6c -f
/sbin/startservice dhcp6c -f
same "startservice / stopservice with -f (the WAN completion's)" \
	"$(cut -d'|' -f2 $T/calls | tr '\n' ,)" "dhcp6c stop -f,dhcp6c start -f,"
: >$T/calls
/sbin/startservice dhcp6c -x 2>/dev/null
same "... another word after the name is refused" "$? $(wc -l <$T/calls)" "1 0"
EXIT_WITH=4 /sbin/startservice dnsmasq
same "startservice returns the service's status" $? 4

: >$T/calls
start=$(date +%s%N)
SLOW=1 /sbin/startservice_f modules_wait
took=$((($(date +%s%N) - start) / 1000000))
[ $took -lt 1500 ] && ok "startservice_f does not wait (${took} ms)" || bad "startservice_f waited ${took} ms"
i=0
while [ ! -s $T/calls ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
same "startservice_f: a forced start" "$(cut -d'|' -f2 $T/calls)" "modules_wait start -f"

: >$T/calls
/sbin/restart
same "restart: stop, restart step, start" "$(cut -d'|' -f2 $T/calls | tr '\n' ,)" \
	"init_stop start,init_restart start,init_start start,"

: >$T/calls
ln -sf /sbin/rc $T/init
$T/init boot
same "init boot: the boot services in order" "$(cut -d'|' -f2 $T/calls | tr '\n' ,)" \
	"devinit start,sysinit start,wifi_drivers start,post_sysinit start,check_bootfails start,init_start start,"
: >$T/calls
$T/init startservice cron
same "init <command> form" "$(cut -d'|' -f2 $T/calls)" "cron start"

cp $T/service.real "$real"
[ $fail = 0 ] && echo "init program: all checks passed" || echo "init program: FAILED"
exit $fail
