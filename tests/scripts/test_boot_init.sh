#!/bin/sh
# A boot as the init program runs it, for real, inside the sandbox over the staged root:
# devinit (file systems, device nodes), sysinit (drivers, MACs, clock, saved files) and
# wifi_drivers on a Gateworks Avila GW2348-4, then post_sysinit, check_bootfails and init_start;
# every step that is not built yet must say so. Board tools are the fake tool; the kernel is the
# sandbox's.
set -u

fail=0
ok() { echo "ok   - $1"; }
bad() { echo "FAIL - $1"; fail=1; }
same() { # same DESCRIPTION GOT WANT
	if [ "$2" = "$3" ]; then ok "$1"; else bad "$1: got '$2', want '$3'"; fi
}
has_line() { # has_line DESCRIPTION FILE LINE
	if grep -qxF -- "$3" "$2"; then ok "$1"; else bad "$1: no line '$3' in $2"; fi
}

[ "${SANDBOX-}" = 1 ] || { echo "REFUSING TO RUN: run this through tests/sandbox"; exit 1; }
if [ -w /proc/sys/kernel/hostname ] || [ -w /proc/sys/vm/swappiness ]; then
	echo "REFUSING TO RUN: global kernel settings are writable here"
	exit 1
fi

src=$(cd "$(dirname "$0")/../.." && pwd)
S=/sbin/service
T=/boottest
mkdir -p $T $T/pci $T/ieee80211

# Device nodes made from here on are inert (the machine's null, zero ... stay bound), and the
# machine's debugfs stays out of reach: devinit mounts nothing where something is mounted.
mount -o remount,nosuid,noexec,nodev /dev
mount -t tmpfs -o ro,size=4k none /sys/kernel/debug

# The board: its EEPROM (MACs 00:0D:0B:11:22:33 and 44:55:66:77:88:99), one PCI Ethernet card,
# the two ports (a veth pair), the saved-files archive on MTD partition 4.
cp "$src/tests/boards/gateworks_gw2348.board" $T/board
export BOARD_FILE=$T/board
printf '\000\015\013\021\042\063\104\125\146\167\210\231\252\273\314\335' >$T/eeprom
printf '0008\t10ec8139\t0\n' >$T/pci_devices
ip link add ixp0 type veth peer name ixp1
mkdir -p $T/saved/etc/config $T/saved/tmp/nvram /dev/mtdblock
echo restored >$T/saved/etc/config/restored
: >$T/saved/tmp/nvram/nvram.db
tar -czf /dev/mtdblock/4 -C $T/saved etc tmp

export SERVICE_JOURNAL=$T/journal
: >$SERVICE_JOURNAL
/usr/sbin/nvram set svqos_aqd=cake >/dev/null
/usr/sbin/nvram set console_loglevel=3 >/dev/null
/usr/sbin/nvram commit
year=$(date +%Y)

# At boot nothing is mounted on /tmp yet.
umount /tmp

# ---------------------------------------------------------------- devinit
$S devinit start 2>$T/devinit.err
same "devinit exits 0" $? 0
same "devinit progress lines" "$(grep -E '^(starting hotplug|start MSTP Daemon|done)$' $T/devinit.err | tr '\n' '|')" \
	"starting hotplug|start MSTP Daemon|done|"
same "/tmp is a ramfs" "$(stat -f -c %T /tmp)" ramfs
for d in /tmp/www:700 /tmp/nvram:700 /tmp/var:755 /tmp/services:755 /tmp/eap_identities:700 \
	/var/tmp:1777 /var/run:755; do
	same "mode of ${d%:*}" "$(stat -L -c %a ${d%:*} 2>&1)" "${d#*:}"
done
if mknod /dev/.probe c 1 3 2>/dev/null; then
	rm -f /dev/.probe
	same "/dev/nvram: root only" "$(stat -c '%F %t:%T %a' /dev/nvram)" "character special file e5:0 600"
	same "/dev/watchdog: root only" "$(stat -c '%F %t:%T %a' /dev/watchdog)" "character special file a:82 600"
	same "/dev/null still works" "$(echo x >/dev/null && echo ok)" ok
else
	echo "skip - mknod refused in this sandbox: device nodes not checked"
fi
has_line "hotplug started" $SERVICE_JOURNAL "sh /etc/hotplug2.startup"
has_line "spanning-tree daemon started" $SERVICE_JOURNAL "fake /sbin/mstpd"
has_line "queueing discipline module" $SERVICE_JOURNAL "fake insmod sch_cake"
same "settings rebuilt from the flash image on the new /tmp" "$(/usr/sbin/nvram get svqos_aqd)" cake

# A second devinit buries nothing.
echo keep >/tmp/marker
$S devinit start 2>/dev/null
same "a second devinit keeps /tmp" "$(cat /tmp/marker 2>&1)" keep

# ---------------------------------------------------------------- sysinit
: >$SERVICE_JOURNAL
$S sysinit start 2>$T/sysinit.err
same "sysinit exits 0" $? 0
cat >$T/sysinit.want <<'EOF'
set console loglevel
try modules for ethernet adapters
load IXP helper
load IXP Core Driver
load IXP Ethernet Driver
initialize Ethernet
Load OCF Drivers
Load Sensor Driver
Read MAC Addresses from EEPROM
Load SPI Kendin Switch Driver
Detect additional Device capabilities
Load CF Card Driver
Load Hardware Watchdog
blink led
Enable Watchdog
EOF
if diff $T/sysinit.want $T/sysinit.err >$T/sysinit.diff; then ok "sysinit progress lines"; else
	bad "sysinit progress lines:"; cat $T/sysinit.diff
fi
same "et0macaddr from the EEPROM" "$(/usr/sbin/nvram get et0macaddr)" 00:0D:0B:11:22:33
same "ixp0 carries it" "$(cat /sys/class/net/ixp0/address)" 00:0d:0b:11:22:33
same "ixp1 the second one" "$(cat /sys/class/net/ixp1/address)" 44:55:66:77:88:99
same "ixp0 is up" "$(cat /sys/class/net/ixp0/flags)" 0x1003
same "PCI probing tried every candidate and unloaded it" \
	"$(grep -c '^fake modprobe -r ' $SERVICE_JOURNAL)" 145
same "no driver kept" "$(/usr/sbin/nvram get pcidrivers)" ""
same "intel_eth" "$(/usr/sbin/nvram get intel_eth)" 0
has_line "Kendin switch driver" $SERVICE_JOURNAL "fake insmod ks8995m"
has_line "CF card driver" $SERVICE_JOURNAL "fake insmod pata_ixp4xx_cf"
has_line "LED" $SERVICE_JOURNAL "fake ledtool 4 1"
has_line "hardware clock" $SERVICE_JOURNAL "fake hwclock -s -u"
same "saved files unpacked" "$(cat /etc/config/restored 2>&1)" restored
same "old settings converted, then their partition erased" \
	"$(grep -E '^fake (/usr/sbin/convertnvram|/sbin/mtd)' $SERVICE_JOURNAL | tr '\n' '|')" \
	"fake /usr/sbin/convertnvram|fake /sbin/mtd erase nvram|"
same "the machine's clock is untouched" "$(date +%Y)" "$year"
same "wl0_ifname" "$(/usr/sbin/nvram get wl0_ifname)" wlan0

# ---------------------------------------------------------------- wifi_drivers
# An ath9k radio in PCI slot 02.0. The fake insmod adds no radio: each driver goes again.
mkdir -p $T/pci/0000:00:02.0
echo 0x002a >$T/pci/0000:00:02.0/device
: >$SERVICE_JOURNAL
$S wifi_drivers start 2>$T/wifi_drivers.err
same "wifi_drivers exits 0" $? 0
has_line "radio driver log line" $SERVICE_JOURNAL "log sysinit: load ATH9K 802.11n Driver"
same "radio drivers tried and unloaded again without a radio" \
	"$(grep -E '^fake (insmod|rmmod) ath(9k|9k_htc)?( |$)' $SERVICE_JOURNAL | tr '\n' '|')" \
	"fake insmod ath|fake insmod ath9k overdrive=0|fake rmmod ath9k|fake insmod ath9k_htc|fake rmmod ath9k_htc|fake rmmod ath|"
same "rate_control default" "$(/usr/sbin/nvram get rate_control)" minstrel

# ---------------------------------------------------------------- the flash file system
# A kernel without jffs2: the mount fails for want of the driver, which says nothing about the
# flash, so it is not erased. The mount runs under the stand-in that answers as such a kernel:
# a real mount of an unknown type would have the kernel ask the machine's module loader.
: >$SERVICE_JOURNAL
/usr/sbin/nvram set enable_jffs2=1 >/dev/null
mkdir -p $T/mnt
same "the stand-in answers a mount the kernel could do as one of an unknown type (ENODEV), and mounts nothing" \
	"$(/usr/libexec/tarnix-test/no-mount mount -t tmpfs none $T/mnt 2>&1 | grep -c 'unknown filesystem type'; grep -c " $T/mnt " /proc/mounts)" \
	"1
0"
/usr/libexec/tarnix-test/no-mount $S jffs2 start 2>/dev/null
same "jffs2: unlocked, never erased" \
	"$(grep -E '^fake (mtd|flash_erase)' $SERVICE_JOURNAL | tr '\n' '|')" "fake mtd unlock tarnix|"
has_line "jffs2: why it is not mounted" $SERVICE_JOURNAL \
	"log jffs2: cannot mount /dev/mtdblock/6 on /jffs: No such device; the flash is not erased"
same "jffs_mounted" "$(/usr/sbin/nvram get jffs_mounted)" 0
same "no erase asked for" "$(/usr/sbin/nvram get clean_jffs2)" ""
/usr/sbin/nvram set enable_jffs2=0 >/dev/null

# ---------------------------------------------------------------- cron, with the fake daemon
mkdir -p /tmp/fakes
echo "daemon 1" >/tmp/fakes/cron
$S cron start 2>/dev/null
same "cron job file" "$(cat /tmp/cron.d/check_ps 2>&1)" "*/2 * * * * root /sbin/check_ps"
if pidof cron >/dev/null; then ok "cron runs"; else bad "cron runs"; fi
$S cron stop 2>/dev/null
if pidof cron >/dev/null; then bad "cron stopped"; else ok "cron stopped"; fi
# Starts at the same time run one after the other (each stops the cron before it): one cron.
# A cron that takes a moment to end on SIGTERM, as a real one does, keeps the stops busy.
printf '%s\n' "daemon 1" "exit_on_term_after_ms 50" >/tmp/fakes/cron
$S cron start 2>/dev/null
for round in 1 2; do
	pids=""
	for i in 1 2 3 4 5 6 7 8; do
		$S cron start 2>/dev/null &
		pids="$pids $!"
	done
	rc=0
	for p in $pids; do wait "$p" || rc=$?; done
	same "8 cron starts at once all succeed ($round)" $rc 0
	same "8 cron starts at once leave one cron ($round)" "$(pidof cron | wc -w)" 1
done
$S cron stop 2>/dev/null
rm -f /tmp/fakes/cron

# ---------------------------------------------------------------- the rest of the boot
for step in post_sysinit check_bootfails init_start; do
	$S $step start >$T/$step.out 2>$T/$step.err
	rc=$?
	missing=$(grep -c 'not available in this build' $T/$step.err)
	if [ $rc = 0 ]; then
		ok "$step ran ($missing routines inside it not built yet)"
	elif [ $rc = 255 ] && [ "$missing" -gt 0 ]; then
		ok "$step: reports itself as not built yet"
	else
		bad "$step: exit $rc"; cat $T/$step.err
	fi
	sed 's/^/      /' $T/$step.err | grep 'not available' | sort -u
done

# ---------------------------------------------------------------- without a store
# The settings store cannot be reached (its directory is a file): every boot step fails loudly.
: >$T/not-a-dir
for step in devinit sysinit post_sysinit check_bootfails init_start; do
	NVRAM_DIR=$T/not-a-dir $S $step start >/dev/null 2>$T/nostore.err
	rc=$?
	if [ $rc != 0 ] && grep -q "^$step: the settings store cannot be used" $T/nostore.err; then
		ok "$step without a store exits $rc"
	else
		bad "$step without a store: exit $rc: $(head -3 $T/nostore.err)"
	fi
done

[ $fail = 0 ] && echo "boot: all checks passed" || echo "boot: FAILED"
exit $fail
