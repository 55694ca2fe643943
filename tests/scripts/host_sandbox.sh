#!/bin/sh
# Proof that tests/sandbox keeps this machine out of reach. Runs on the HOST (it starts sandboxes
# itself and looks at the machine from outside): a sandbox adds interfaces and addresses, writes
# kernel settings, sets the host name, creates files in /tmp, /etc and the working directory and
# leaves processes behind; afterwards the machine's interfaces, addresses, kernel settings, host
# name, mounts and files are exactly as before and nothing of the sandbox is left running.
# Also: exit status, output, environment and working directory pass through; a killed or
# terminated sandbox takes everything with it; several run at once; a stage shows above the
# host's files; a project under /tmp stays visible; --keep-net cannot change the caller's
# network; no root, no sandbox.
# Every probe that could change the machine if the sandbox were broken writes the value already
# there (a kernel setting) or is undone on failure (host name, interfaces).
set -u
here=$(cd "$(dirname "$0")" && pwd)
sandbox=$(cd "$here/.." && pwd)/sandbox
t=sbx$$ # in every name a probe makes
z=$((1000000 + $$)) # in the lifetime of every sleeper a probe leaves, unique to this run
work=$(mktemp -d "$PWD/host_sandbox.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
	echo "FAIL: $*" >&2
	failures=$((failures + 1))
}
# expect WHAT WANT GOT
expect() {
	[ "$2" = "$3" ] || fail "$1: got '$3', expected '$2'"
}

# The machine as seen from outside: interfaces, addresses, kernel settings, host name, mounts.
host_state() {
	ip -o link
	ip -o addr
	for k in kernel/hostname net/ipv4/ip_forward net/ipv4/conf/all/forwarding vm/swappiness; do
		echo "$k=$(cat /proc/sys/$k)"
	done
	echo "hostname=$(hostname)"
	awk '{print $5, $6}' /proc/self/mountinfo
}
# settled WANT CMD...: CMD's output once it is WANT, or as it still is after ten seconds. The
# kernel ends a finished sandbox's processes and namespaces in its own time, which a loaded
# machine stretches: what is still there after that is a leftover.
settled() {
	want=$1
	shift
	i=0
	while got=$("$@"); [ "$got" != "$want" ] && [ $i -lt 200 ]; do
		sleep 0.05
		i=$((i + 1))
	done
	echo "$got"
}
# Anything named after this run, left on the machine.
leftovers() {
	ls -d /tmp/*$t* /etc/*$t* /run/*$t* /usr/sbin/*$t* "$PWD"/*$t* 2>/dev/null
	ip -o link | grep "$t"
	pgrep -af "$t|sleep $z[0-9]" | grep -v pgrep
}

# --- 1. isolation: everything a sandboxed run changes stays inside -------------------------------
sysfs_knob=
for f in /sys/kernel/rcu_expedited /sys/kernel/profiling; do
	[ -w "$f" ] && { sysfs_knob=$f; break; }
done
before=$(host_state)
host_name=$(hostname)
host_forward=$(cat /proc/sys/net/ipv4/ip_forward)

# yes|no LABEL CMD...: did CMD succeed inside?
probe='
t=$1 knob=$2 z=$3
try() { label=$1; shift; if "$@" >/dev/null 2>&1; then echo "$label yes"; else echo "$label no"; fi; }
rewrite() { v=$(cat "$1") && echo "$v" >"$1"; } # the value already there, written back
try bridge ip link add ${t}br type bridge
try veth ip link add ${t}a type veth peer name ${t}b
try address ip addr add 192.0.2.1/24 dev ${t}a
try link-up ip link set ${t}a up
try sysfs-net sh -c "echo 1400 > /sys/class/net/${t}a/mtu"
echo "mtu $(cat /sys/class/net/${t}a/mtu)"
try ip_forward sh -c "echo 1 > /proc/sys/net/ipv4/ip_forward"
echo "ip_forward $(cat /proc/sys/net/ipv4/ip_forward)"
# global settings must be refused
try proc-hostname rewrite /proc/sys/kernel/hostname
try swappiness rewrite /proc/sys/vm/swappiness
[ -z "$knob" ] || try sysfs-global rewrite $knob
try sethostname hostname ${t}-name
echo "hostname $(hostname)"
try tmp-file touch /tmp/${t}-probe
try etc-file touch /etc/${t}-probe
try cwd-file touch ./${t}-probe
echo "tmp $(ls -A /tmp | grep -v -- -null)"
# a device node made inside (the first disk, /dev/null) stays inert
try mknod-node mknod /${t}-node b 253 0
try node-read head -c 1 /${t}-node
try mknod-null mknod /tmp/${t}-null c 1 3
try node-write sh -c "echo x > /tmp/${t}-null"
try init kill -0 1
echo "init $(cat /proc/1/comm)"
n=0; for p in /proc/[0-9]*; do n=$((n + 1)); done
[ $n -lt 10 ] && echo "processes few" || echo "processes $n"
bnd=$(sed -n "s/^CapBnd:[[:space:]]*//p" /proc/self/status)
# sys_module 16, sys_rawio 17, sys_boot 22, sys_time 25, syslog 34
echo "dropped-caps-left $(( 0x$bnd & ((1 << 16) | (1 << 17) | (1 << 22) | (1 << 25) | (1 << 34)) ))"
echo "net_admin $(( (0x$bnd >> 12) & 1 ))"
setsid sleep ${z}7 >/dev/null 2>&1 &
'
got=$("$sandbox" -- sh -c "$probe" probe "$t" "$sysfs_knob" "$z")
rc=$?
want="bridge yes
veth yes
address yes
link-up yes
sysfs-net yes
mtu 1400
ip_forward yes
ip_forward 1
proc-hostname no
swappiness no
${sysfs_knob:+sysfs-global no
}sethostname yes
hostname $t-name
tmp-file yes
etc-file yes
cwd-file yes
tmp $t-probe
mknod-node yes
node-read no
mknod-null yes
node-write no
init yes
init sh
processes few
dropped-caps-left 0
net_admin 1"
expect "isolation probe exit status" 0 "$rc"
expect "what the sandbox could and could not do" "$want" "$got"
after=$(settled "$before" host_state)
expect "the machine's interfaces, settings, host name and mounts" "$before" "$after"
expect "things left on the machine" "" "$(settled "" leftovers)"
# Put the machine back if the sandbox let anything through.
[ "$(hostname)" = "$host_name" ] || hostname "$host_name"
[ "$(cat /proc/sys/net/ipv4/ip_forward)" = "$host_forward" ] || echo "$host_forward" >/proc/sys/net/ipv4/ip_forward
for i in ${t}br ${t}a; do ip link del "$i" 2>/dev/null; done
rm -f /tmp/$t-probe /etc/$t-probe ./$t-probe

# --- 2. what passes through: status, output, environment, working directory, standard input ----
mkdir "$work/cwd"
got=$(cd "$work/cwd" && echo in | FOO="a b" "$sandbox" sh -c 'read l; echo "$l $SANDBOX $FOO $(pwd)"; echo err >&2; exit 7' 2>"$work/err")
rc=$?
expect "exit status" 7 "$rc"
expect "stdout" "in 1 a b $work/cwd" "$got"
expect "stderr" "err" "$(cat "$work/err")"
"$sandbox" -- sh -c 'kill -KILL $$'
expect "status of a command killed by a signal" 137 "$?"

# --- 3. a killed or terminated sandbox takes its processes with it -------------------------------
for sig in KILL TERM; do
	mkfifo "$work/up"
	"$sandbox" -- sh -c "setsid sleep ${z}8 & sleep ${z}9 & echo up; wait" >"$work/up" &
	pid=$!
	read -r line <"$work/up"
	expect "SIG$sig: sandbox up" up "$line"
	kill -$sig $pid
	wait $pid
	rc=$?
	case $sig in
	KILL) expect "status after SIGKILL" 137 "$rc" ;;
	TERM) expect "status after SIGTERM (the command's)" 143 "$rc" ;;
	esac
	expect "processes left after SIG$sig" "" "$(settled "" pgrep -af "sleep $z[89]")"
	rm -f "$work/up"
done
expect "mounts after the killed sandboxes" "$before" "$(host_state)"

# --- 4. several at once, each with its own network ----------------------------------------------
pids=
for i in 1 2 3 4; do
	"$sandbox" -- sh -c "ip link add ${t}p type veth peer name ${t}q && sleep 0.3" &
	pids="$pids $!"
done
ok=0
for p in $pids; do wait $p && ok=$((ok + 1)); done
expect "parallel sandboxes that could make the same interface" 4 "$ok"

# --- 5. a stage shows above the host's files -----------------------------------------------------
mkdir -p "$work/stage/usr/sbin" "$work/stage/etc"
printf '#!/bin/sh\necho staged "$@"\n' >"$work/stage/usr/sbin/$t-tool"
chmod 755 "$work/stage/usr/sbin/$t-tool"
echo conf >"$work/stage/etc/$t.conf"
got=$("$sandbox" --stage "$work/stage" -- sh -c "$t-tool x; cat /etc/$t.conf; [ -x /usr/sbin/ip ] && [ -e /etc/passwd ] && echo host-files; echo w > /etc/$t.conf")
expect "stage" "staged x
conf
host-files" "$got"
expect "stage files after a write inside" "conf" "$(cat "$work/stage/etc/$t.conf")"
"$sandbox" --stage "$work/stage" true 2>"$work/err"
expect "options without --" 125 "$?"
"$sandbox" --stage "$work/nonexistent" -- true 2>"$work/err"
expect "missing stage" 125 "$?"

# --- 6. a project under /tmp (a fresh tmpfs inside) stays visible at its path --------------------
got=$("$sandbox" -- sh -c 'mkdir -p /tmp/p/q && echo kept >/tmp/p/q/f && cd /tmp/p/q && "$1" -- sh -c "cat f; pwd"' nest "$sandbox")
expect "nested sandbox started in /tmp" "kept
/tmp/p/q" "$got"

# --- 7. --keep-net looks at the caller's network and cannot change it ---------------------------
got=$("$sandbox" --keep-net -- sh -c '
	ip -o link | cut -d: -f2
	ip link add $1k type veth peer name $1l 2>/dev/null && echo added
	sh -c "v=\$(cat /proc/sys/net/ipv4/ip_forward); echo \$v > /proc/sys/net/ipv4/ip_forward" 2>/dev/null && echo wrote
	true' keep "$t")
expect "--keep-net" "$(ip -o link | cut -d: -f2)" "$got"
ip link del ${t}k 2>/dev/null

# --- 8. not root: refused with a clear message ---------------------------------------------------
# (the script on standard input: the tree need not be readable for that user)
setpriv --reuid=65534 --regid=65534 --clear-groups -- /bin/sh -s -- -- true <"$sandbox" 2>"$work/err"
expect "status as a plain user" 125 "$?"
grep -q "must run as real root" "$work/err" || fail "message as a plain user: $(cat "$work/err")"

# start-up cost, for the record
start=$(date +%s%N)
for i in 1 2 3 4 5 6 7 8 9 10; do "$sandbox" -- true; done
echo "sandbox start-up: $((($(date +%s%N) - start) / 10000000)) ms each (10 runs)"

[ "$failures" -eq 0 ] && echo "host_sandbox: all passed"
[ "$failures" -eq 0 ]
