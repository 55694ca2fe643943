// System initialisation: file systems, device nodes and queueing defaults (devinit), then the
// board drivers, MAC addresses, watchdog, clock and saved settings (sysinit). The board is an
// IXP4xx with the two on-chip Ethernet ports ixp0 and ixp1.
//
// Where the boot differs from a plain transcription of the old start-up scripts:
// - a file system is mounted only where none is mounted yet, so that running devinit again on
//   a running router does not bury /tmp (the live settings, pid files) under an empty one;
// - directories for pid files, locks and scripts are never world-writable without the sticky
//   bit; /dev/nvram and /dev/watchdog are for root only; /dev/null is writable by everyone;
// - short reads of the EEPROM (which needs only the 12 bytes of the two MACs) or of the RedBoot
//   partition leave the MAC keys unchanged, and so does a failed setmac;
// - the old settings partition is erased only after a successful conversion.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/klog.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <unistd.h>

#include "board.h"
#include "boot.h"
#include "boot_init.h"
#include "netutils.h"
#include "services.h"
#include "shutils.h"

namespace {

constexpr int BRAND_GATEWORX = 11023;     // Gateworks Avila / Cambria family
constexpr unsigned WP188_MAGIC = 0x20021103; // RedBoot word of the Compex WP188
constexpr off_t WP188_MAGIC_AT = 0x1f800, WP188_MAC0_AT = 0x1f810, WP188_MAC1_AT = 0x1f818;
constexpr const char EEPROM_DEFAULT[] =
	"/sys/devices/platform/IXP4XX-I2C.0/i2c-adapter:i2c-0/0-0051/eeprom "
	"/sys/devices/platform/IXP4XX-I2C.0/i2c-0/0-0051/eeprom";

void say(const char *text)
{
	fputs(text, stderr);
}

bool is_mount_point(const char *path)
{
	struct statx sx;
	if (statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx) != 0)
		return false;
	if (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT)
		return sx.stx_attributes & STATX_ATTR_MOUNT_ROOT;
	std::string parent = std::string(path) + "/..";
	struct stat here, up;
	return stat(path, &here) == 0 && stat(parent.c_str(), &up) == 0 && here.st_dev != up.st_dev;
}

void mount_once(const char *source, const char *target, const char *type, const char *data)
{
	if (is_mount_point(target))
		return;
	mount(source, target, type, 0, data);
}

// A directory with exactly this mode (umask aside). An existing one is left alone unless
// everyone may write to it without the sticky bit: then it gets this mode. Never through a
// symbolic link.
void make_dir(const char *path, mode_t mode)
{
	bool created = mkdir(path, mode) == 0;
	int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	if (fd < 0)
		return;
	struct stat st;
	if (created || (fstat(fd, &st) == 0 && (st.st_mode & S_IWOTH) && !(st.st_mode & S_ISVTX)))
		fchmod(fd, mode);
	close(fd);
}

// A character device node; an existing node is left as it is.
void make_node(const char *path, unsigned major, unsigned minor, mode_t mode)
{
	if (mknod(path, S_IFCHR | mode, makedev(major, minor)) == 0)
		chmod(path, mode);
}

void ports_up(void)
{
	ifconfig("ixp0", IFUP, "0.0.0.0", nullptr);
	ifconfig("ixp1", IFUP, "0.0.0.0", nullptr);
}

void format_mac(char *out, const unsigned char *b)
{
	snprintf(out, MAC_BUF, "%02X:%02X:%02X:%02X:%02X:%02X", b[0], b[1], b[2], b[3], b[4], b[5]);
}

// Exactly len bytes at offset, or false.
bool read_at(int fd, unsigned char *buf, size_t len, off_t offset)
{
	size_t got = 0;
	while (got < len) {
		ssize_t n = pread(fd, buf + got, len - got, offset + static_cast<off_t>(got));
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		got += static_cast<size_t>(n);
	}
	return true;
}

void store_et0mac(const char *mac)
{
	nvram_set("et0macaddr_safe", mac);
	nvram_set("et0macaddr", mac);
}

void macs_from_eeprom(void)
{
	say("Read MAC Addresses from EEPROM\n");
	char path[256];
	foreach_word(path, board_get_or("eeprom", EEPROM_DEFAULT), next)
	{
		int fd = open(path, O_RDONLY | O_CLOEXEC);
		if (fd < 0)
			continue;
		unsigned char buf[12]; // the MACs of ixp0 and ixp1, six bytes each
		bool ok = read_at(fd, buf, sizeof(buf), 0);
		close(fd);
		if (!ok) {
			tx_loginfo("sysinit", "EEPROM %s: short read, MAC addresses unchanged", path);
			return;
		}
		char mac0[MAC_BUF], mac1[MAC_BUF];
		format_mac(mac0, buf);
		format_mac(mac1, buf + 6);
		store_et0mac(mac0);
		set_hwaddr("ixp0", mac0);
		set_hwaddr("ixp1", mac1);
		return;
	}
}

void load_kendin_switch(const char *board)
{
	say("Load SPI Kendin Switch Driver\n");
	insmod("spi-algo-bit");
	insmod(!strcmp(board, "Gateworks Avila GW2355") ? "spi-ixp4xx-gw2355" : "spi-ixp4xx");
	insmod("ks8995m");
	sleep(1);
	writeproc("/proc/driver/KS8995M", "R01=01");
}

void detect_compex_wp188(void)
{
	say("Detect additional Device capabilities\n");
	int part = getMTD("RedBoot");
	if (part < 0)
		return;
	char dev[32];
	tx_snprintf(dev, sizeof(dev), "/dev/mtdblock/%d", part);
	int fd = open(dev, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return;
	unsigned char word[4];
	if (!read_at(fd, word, sizeof(word), WP188_MAGIC_AT) ||
	    (unsigned(word[0]) << 24 | unsigned(word[1]) << 16 | unsigned(word[2]) << 8 | word[3]) !=
		    WP188_MAGIC) {
		close(fd);
		return;
	}
	say("Compex WP188 detected\n");
	ifconfig("ixp0", 0, "0.0.0.0", nullptr);
	ifconfig("ixp1", 0, "0.0.0.0", nullptr);
	unsigned char b[6];
	char mac[MAC_BUF];
	if (read_at(fd, b, sizeof(b), WP188_MAC0_AT)) {
		format_mac(mac, b);
		fprintf(stderr, "configure IXP0 to %s\n", mac);
		store_et0mac(mac);
		set_hwaddr("ixp0", mac);
	} else {
		tx_loginfo("sysinit", "%s: short read, MAC of ixp0 unchanged", dev);
	}
	if (read_at(fd, b, sizeof(b), WP188_MAC1_AT)) {
		format_mac(mac, b);
		fprintf(stderr, "configure IXP1 to %s\n", mac);
		set_hwaddr("ixp1", mac);
	} else {
		tx_loginfo("sysinit", "%s: short read, MAC of ixp1 unchanged", dev);
	}
	close(fd);
	ports_up();
}

void pronghorn_macs(void)
{
	say("Pronghorn Metro detected\n");
	int rc0 = eval_va("setmac", "-f", "/dev/mtdblock/7", "-n", "1", "-i", "0", "-r",
			  "npe_eth0_esa", (char *)nullptr);
	int rc1 = eval_va("setmac", "-f", "/dev/mtdblock/7", "-n", "1", "-i", "1", "-r",
			  "npe_eth1_esa", (char *)nullptr);
	// After a failed read the port still has its unprogrammed address: nothing to store.
	if (rc0 != 0 || rc1 != 0) {
		tx_loginfo("sysinit", "setmac could not read the MAC addresses (exit %d), not stored",
			   rc0 != 0 ? rc0 : rc1);
		return;
	}
	char mac[MAC_BUF];
	if (get_hwaddr("ixp0", mac) != 0)
		return;
	for (char *c = mac; *c; ++c)
		if (*c >= 'a' && *c <= 'f')
			*c = static_cast<char>(*c - 'a' + 'A');
	nvram_set("et0macaddr", mac);
	nvram_set("et0macaddr_safe", mac);
}

bool is_gateworks_cf_board(const char *board)
{
	return !strcmp(board, "Gateworks Avila GW2348-4") ||
	       !strcmp(board, "Gateworks Cambria GW2358-4") ||
	       !strcmp(board, "Gateworks Avila GW2355") || !strcmp(board, "Gateworks Avila GW2345");
}

void restore_saved_files(void)
{
	eval_va("/bin/tar", "-xzf", "/dev/mtdblock/4", "-C", "/", (char *)nullptr);
	if (!f_exists("/tmp/nvram/nvram.db"))
		return;
	if (eval_va("/usr/sbin/convertnvram", (char *)nullptr) == 0)
		eval_va("/sbin/mtd", "erase", "nvram", (char *)nullptr);
	else
		tx_loginfo("sysinit", "convertnvram failed, the old settings partition is kept");
	nvram_commit();
}

} // namespace

void set_phy_led_trigger(int phy, int led)
{
	char path[96], trigger[24];
	tx_snprintf(path, sizeof(path), "/sys/devices/platform/leds-gpio/leds/generic_%d/trigger", led);
	tx_snprintf(trigger, sizeof(trigger), "phy%dtpt\n", phy);
	writeproc(path, trigger);
}

void start_devinit(void)
{
	unlink("/etc/nvram/.lock");
	mount_once("proc", "/proc", "proc", nullptr);
	mount_once("sysfs", "/sys", "sysfs", nullptr);
	mount_once("debugfs", "/sys/kernel/debug", "debugfs", nullptr);
	mount_once("ramfs", "/tmp", "ramfs", nullptr);
	writeproc("/proc/sys/kernel/hotplug", "\n");
	mount_once("none", "/dev", "tmpfs", "size=512K");

	make_node("/dev/console", 5, 1, 0644);
	make_node("/dev/null", 1, 3, 0666);
	make_dir("/dev/pts", 0700);
	make_node("/dev/nvram", 229, 0, 0600);
	make_node("/dev/watchdog", 10, 130, 0600);
	mount_once("devpts", "/dev/pts", "devpts", nullptr);
	mount_once("devpts", "/proc/bus/usb", "usbfs", nullptr);

	make_dir("/tmp/www", 0700);
	unlink("/tmp/nvram/.lock");
	make_dir("/tmp/nvram", 0700);
	make_dir("/tmp/var", 0755);
	make_dir("/tmp/services", 0755);
	make_dir("/tmp/eap_identities", 0700);
	make_dir("/var/lock", 01777);
	make_dir("/var/lock/subsys", 0755);
	make_dir("/var/log", 0755);
	make_dir("/var/run", 0755);
	make_dir("/var/tmp", 01777);

	say("starting hotplug\n");
	tx_system("/etc/hotplug2.startup");
	say("start MSTP Daemon\n");
	eval_va("/sbin/mstpd", (char *)nullptr);

	const char *aqd = nvram_safe_get("svqos_aqd");
	const char *qdisc = "sfq";
	for (const char *known : {"codel", "fq_codel", "fq_codel_fast", "pie", "cake"})
		if (!strcmp(aqd, known))
			qdisc = known;
	insmod((std::string("sch_") + qdisc).c_str());
	writeprocsysnet("core/default_qdisc", qdisc);
	if (nvram_match("tcp_congestion_control", "bbr"))
		writeprocsysnet("core/default_qdisc", "fq_codel");

	int oops = getMTD("oops");
	if (oops > 0) {
		char arg[32];
		tx_snprintf(arg, sizeof(arg), "mtddev=%d", oops);
		eval_va("insmod", "mtdoops", arg, (char *)nullptr);
	} else if (nvram_match("mtdoops", "1")) {
		const char *dev = nvram_safe_get("mtdoops_dev");
		// One module parameter: a device name or number, nothing the parser would split.
		bool ok = *dev && strlen(dev) < 32;
		for (const char *c = dev; ok && *c; ++c)
			ok = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') ||
			     (*c >= '0' && *c <= '9') || *c == '_' || *c == '-';
		if (ok) {
			std::string arg = std::string("mtddev=") + dev;
			eval_va("insmod", "mtdoops", arg.c_str(), (char *)nullptr);
		} else {
			tx_loginfo("sysinit", "mtdoops_dev \"%s\" is no MTD device, crash log not loaded",
				   log_value(dev).c_str());
		}
	}
	say("done\n");
	require_store("devinit");
}

void start_sysinit(void)
{
	make_node("/dev/gpio", 127, 0, 0644);
	make_node("/dev/rtc", 254, 0, 0644);
	make_node("/dev/crypto", 10, 70, 0644);
	eval_va("mount", "-o", "remount,rw", "/", (char *)nullptr);

	say("set console loglevel\n");
	int level = nvram_geti("console_loglevel");
	if (level >= 1 && level <= 8)
		klogctl(8 /* SYSLOG_ACTION_CONSOLE_LEVEL */, nullptr, level);

	say("try modules for ethernet adapters\n");
	nvram_set("intel_eth", "0");
	int pci = detect_pci_drivers();
	int usb = detect_usb_drivers();
	if (pci || usb)
		nvram_set("intel_eth", "1");

	say("load IXP helper\n");
	insmod("ixp400th");
	say("load IXP Core Driver\n");
	insmod("ixp400");
	say("load IXP Ethernet Driver\n");
	insmod("ixp400_eth");
	say("initialize Ethernet\n");
	ports_up();
	say("Load OCF Drivers\n");
	insmod("ocf");
	insmod("cryptodev");
	say("Load Sensor Driver\n");
	insmod("ad7418");

	macs_from_eeprom();

	int brand = getRouterBrand();
	const char *board = getBoardName();
	ports_up();
	if (brand == BRAND_GATEWORX)
		load_kendin_switch(board);
	detect_compex_wp188();
	if (!strcmp(board, "ADI Engineering Pronghorn Metro"))
		pronghorn_macs();
	if (is_gateworks_cf_board(board)) {
		say("Load CF Card Driver\n");
		insmod("scsi_common");
		insmod("bsg");
		insmod("scsi_mod");
		insmod("scsi_wait_scan");
		insmod("crct10dif_common crct10dif_generic crct10dif-arm-ce crc-t10dif crc64 "
		       "crc64-rocksoft crc64-rocksoft_generic crct-t10dif t10-pi");
		insmod("sd_mod");
		insmod("libata");
		insmod("pata_ixp4xx_cf");
	}

	say("Load Hardware Watchdog\n");
	insmod("ixp4xx_wdt");
	say("blink led\n");
	eval_va("ledtool", "4", "1", (char *)nullptr);
	say("Enable Watchdog\n");

	struct timeval epoch = {0, 0};
	settimeofday(&epoch, nullptr);
	nvram_set("wl0_ifname", "wlan0");
	eval_va("hwclock", "-s", "-u", (char *)nullptr);
	nvram_set("use_crypto", "0");

	restore_saved_files();

	set_phy_led_trigger(0, 4);
	set_phy_led_trigger(1, 5);
	set_phy_led_trigger(2, 6);
	set_phy_led_trigger(3, 7);
	require_store("sysinit");
}
