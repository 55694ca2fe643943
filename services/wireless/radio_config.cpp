// Radio configuration: every radio from loaded drivers to created interfaces, running daemons
// and bridged or addressed interfaces, and its teardown.
//
// Interfaces are created and set with "iw" (argument vectors); the drivers' debugfs and procfs
// switches are written as files, never through a shell, so no settings value reaches a shell
// line. Numbers from the settings are checked before they reach a command or a file.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "board.h"
#include "boot_init.h"
#include "checks.h"
#include "daemon_control.h"
#include "lan.h"
#include "netutils.h"
#include "nvram.h"
#include "services.h"
#include "shutils.h"
#include "wireless.h"
#include "wireless_internal.h"

namespace {

constexpr const char TAG[] = "wireless";

bool in(const char *v, std::initializer_list<const char *> words)
{
	for (const char *w : words)
		if (!strcmp(v, w))
			return true;
	return false;
}

// Wider than a plain client: "infra", "mesh" and "tdma" count too. These modes get a supplicant
// file in configure_single_ath9k, the others a hostapd file.
bool station_family(const char *mode)
{
	return in(mode, {"sta", "wdssta", "wdssta_mtik", "wet", "infra", "mesh", "tdma"});
}

// The drivers' debugfs tree ("debugfs_dir" of the board, default /sys/kernel/debug).
std::string debugfs(const char *rest)
{
	return std::string(board_get_or("debugfs_dir", "/sys/kernel/debug")) + "/" + rest;
}

// A driver switch written as a file; a driver without it has no such file (ignored).
void write_switch(const std::string &path, const char *value)
{
	writeproc(path.c_str(), value);
}

// The prefix test also covers virtual interfaces, so "wlan0.1" drives the LED of wlan0. A name
// such as "wlan2" has no LED and is ignored.
void led_of(const char *dev, int led0, int led1, int state)
{
	if (!strncmp(dev, "wlan0", 5))
		led_control(led0, state);
	else if (!strncmp(dev, "wlan1", 5))
		led_control(led1, state);
}

// "/tmp/wlan<n><suffix>" removed.
void remove_file(int n, const char *suffix)
{
	char path[96];
	tx_snprintf(path, sizeof(path), "/tmp/wlan%d%s", n, suffix);
	unlink(path);
}

std::string num_text(long v)
{
	return std::to_string(v);
}

// "<if>_<key>" as an interface name (a WDS link's), "" when unset or not one (logged).
const char *ifname_setting(const char *key)
{
	const char *v = nvram_safe_get(key);
	if (!*v)
		return v;
	return checked_value(TAG, key, v, check::ifname) ? v : "";
}

// The routed commands of an interface: its MTU, queue length and own address.
void routed(const char *ifname)
{
	set_mtu(ifname, atoi(getMTU(ifname)));
	set_txqueuelen(ifname, atoi(getTXQ(ifname)));
	std::string ip = std::string(ifname) + "_ipaddr", mask = std::string(ifname) + "_netmask";
	const char *a = checked_setting(TAG, ip.c_str(), check::ipv4);
	const char *m = checked_setting(TAG, mask.c_str(), check::netmask);
	// Address and netmask are used as a pair. If either fails its check both are passed as null,
	// and the interface is still asked to come up, without an address.
	ifconfig(ifname, IFUP, a && m ? a : nullptr, a && m ? m : nullptr);
}

// The interface comes up with no address of its own before it joins its bridge. With an empty
// bridge name it is left up and unbridged.
void bridged_up(const char *ifname)
{
	ifconfig(ifname, IFUP, "0.0.0.0", nullptr);
	char br[IFNAME_BUF];
	if (*getBridge(ifname, br))
		br_add_interface(br, ifname);
}

void frame_compression(const char *ifname)
{
	static const char *const algos[] = {"lzo", "lzma", "lz4", "zstd"};
	long fc = wl_num(ifname, "fc", 0, 0, 255);
	long th = wl_num(ifname, "fc_th", 512, 0, 65535);
	// fc counts from 1 while the array counts from 0, so 3 picks algos[2], "lz4". Zero and values
	// above 4 turn compression off.
	if (fc >= 1 && fc <= 4)
		eval("iw", "dev", ifname, "set", "compr", algos[fc - 1], num_text(th).c_str());
	else
		eval("iw", "dev", ifname, "set", "compr", "off");
}

// One country serves all radios, taken from wlan0's setting. The world domain "00" is requested
// before it, and a country name without an ISO code falls back to "DE".
void set_regulatory(void)
{
	const char *code = getIsoName(nvram_default_get("wlan0_regdomain", "UNITED_STATES"));
	eval("iw", "reg", "set", "00");
	eval("iw", "reg", "set", code ? code : "DE");
}

// The kernel's phy number need not equal the radio number, so paths and iw commands must use this
// name and not "phy" plus the radio.
std::string phy_name(int radio)
{
	return "phy" + std::to_string(get_ath9k_phy_idx(radio));
}

// iw takes power in hundredths of a dBm, so the default 16 becomes "1600" and the upper limit of
// 40 becomes "4000".
std::string txpower(int radio)
{
	char key[32];
	tx_snprintf(key, sizeof(key), "wlan%d", radio);
	return num_text(wl_num(key, "txpwrdbm", 16, 0, 40) * 100);
}

// The channel (MHz) of a mesh or ad-hoc join, its HT mode and the wide channel's centre.
struct join_args {
	std::string channel, ht, centre;
	bool wide;
};
join_args join_of(const char *dev)
{
	join_args j;
	j.ht = gethtmode(dev);
	long f = wl_num(dev, "channel", 0, 0, 7200);
	int direction = 1, offset = 0;
	get_channeloffset(dev, &direction, &offset);
	j.channel = num_text(f);
	// the centre lies on the side of the block the primary channel points to
	j.centre = num_text(f + 5L * direction * offset);
	// "HT20", "HT40+" and "HT40-" start with "HT" and "NOHT" is tested by itself; what remains,
	// such as "80MHz", needs the centre frequency as an extra argument to iw.
	j.wide = !(j.ht == "NOHT" || j.ht.rfind("HT", 0) == 0);
	return j;
}

// The vector is taken by value so that the closing null pointer, which ends an argument list, is
// added to a local copy. The strings themselves are not copied and must outlive the call.
void start_supplicant(std::vector<const char *> argv)
{
	argv.push_back(nullptr);
	_log_evalpid(const_cast<char *const *>(argv.data()), nullptr, 0, nullptr);
}

} // namespace

// The result is the channel word iw expects, always a string literal, so it needs no freeing. WEP
// forces "NOHT", since high-throughput modes do not work with it, and so does a net_mode outside
// the list. A width of 40 needs nctrlsb to choose the side; a width such as 10 gives "HT20".
const char *gethtmode(const char *ifname)
{
	tx_debug(1, "mac80211: start %s", "gethtmode");
	int w = wl_width(ifname);
	const char *ht = "NOHT";
	if (in(wl_get(ifname, "net_mode"), {"ng-only", "na-only", "n2-only", "n5-only", "axg-only",
					   "ac-only", "acn-mixed", "ax-only", "xacn-mixed", "mixed"}) &&
	    strcmp(wl_get(ifname, "akm"), "wep") != 0) {
		if (w == 8080)
			ht = "80+80MHz";
		else if (w == 160)
			ht = "160MHz";
		else if (w == 80)
			ht = "80MHz";
		else if (w == 40)
			ht = in(wl_get_def(ifname, "nctrlsb", "luu"), {"ull", "upper"}) ? "HT40+" : "HT40-";
		else
			ht = "HT20";
	}
	tx_debug(1, "mac80211: leave %s", "gethtmode");
	return ht;
}

// Shared with the legacy radios. "off" is sent explicitly, so a threshold from an earlier
// configuration does not remain.
void setRTS(const char *ifname)
{
	tx_debug(1, "mac80211: start %s", "setRTS");
	if (!strcmp(wl_get_def(ifname, "rts", "0"), "1"))
		eval("iwconfig", ifname, "rts", num_text(wl_num(ifname, "rtsvalue", 500, 0, 65535)).c_str());
	else
		eval("iwconfig", ifname, "rts", "off");
	tx_debug(1, "mac80211: leave %s", "setRTS");
}

// buf must hold 32 bytes. When the address cannot be read buf is left as it was, so callers set it
// to "" first and test it afterwards.
void get_interface_mac(const char *ifname, char *buf)
{
	unsigned char m[6];
	if (wl_hwaddr(ifname, m) == 0)
		tx_snprintf(buf, 32, "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4],
			    m[5]);
}

void run_hostapd(const char *conf, const char *ifname)
{
	char pidfile[64];
	tx_snprintf(pidfile, sizeof(pidfile), "/var/run/%s_hostapd.pid", ifname);
	// only the hostapd this pid file belongs to is stopped, never a process the file names
	// without being that daemon
	if (int pid = wireless_daemon_pid(pidfile, "hostapd"))
		kill(pid, SIGTERM);
	std::vector<const char *> argv = {"hostapd", "-B", "-P", pidfile};
	char debug[64];
	long level = wl_num(ifname, "wpa_debug", 0, 0, 3);
	if (level >= 1) {
		argv.push_back(level == 1 ? "-d" : level == 2 ? "-dd" : "-ddd");
		tx_snprintf(debug, sizeof(debug), "/tmp/%s_debug", ifname);
		// hostapd appends to whatever stands at the path, links and FIFOs included: it
		// gets a file of root's there first, which nobody else can read or replace in /tmp
		int fd = open_private_file(TAG, debug, O_WRONLY | O_APPEND, 0600);
		if (fd >= 0) {
			// The mode given on opening matters just for a new file and is cut by the umask;
			// fchmod makes it exactly 0600 in both cases.
			fchmod(fd, 0600);
			close(fd);
			argv.push_back("-f");
			argv.push_back(debug);
		} else
			tx_loginfo(TAG, "%s_wpa_debug: cannot make %s (%s), hostapd runs without "
					"its debug file", ifname, debug, strerror(errno));
	}
	// The configuration file comes after the options, and the null pointer ends the list. A debug
	// file that could not be made only drops -f; the debug level stays.
	argv.push_back(conf);
	argv.push_back(nullptr);
	_log_evalpid(const_cast<char *const *>(argv.data()), nullptr, 0, nullptr);
}

void delete_ath9k_devices(const char *phy)
{
	tx_debug(1, "mac80211: start %s", "delete_ath9k_devices");
	// A slash or ".." would let the pattern below leave the directory of the radios. A null phy is
	// allowed and stands for all of them.
	if (phy && (strchr(phy, '/') || strstr(phy, "..")))
		return;
	std::string pattern = std::string(wifi_radios_dir()) + "/" + (phy ? phy : "phy*") +
			      "/device/net/*";
	for (const std::string &path : glob_paths(pattern)) {
		// The last path component is the interface name: ".../phy0/device/net/wlan0" gives
		// "wlan0".
		const char *ifname = path.c_str() + path.rfind('/') + 1;
		if (!valid_ifname(ifname))
			continue;
		// An interface leaves its bridge and goes down before it is deleted.
		char br[IFNAME_BUF];
		if (*getBridge(ifname, br))
			br_del_interface(br, ifname);
		ifconfig(ifname, 0, nullptr, nullptr);
		eval("iw", ifname, "del");
	}
	tx_debug(1, "mac80211: leave %s", "delete_ath9k_devices");
}

void deconfigure_single_ath9k(int radio)
{
	tx_debug(1, "mac80211: start %s", "deconfigure_single_ath9k");
	int phy = get_ath9k_phy_idx(radio);
	fprintf(stderr, "ath9k deconfigure_single: phy%d wlan%d\n", phy, radio);
	// the files are the radio's (named after wlan<N>), whatever its phy's number
	remove_file(radio, "_hostap.conf");
	remove_file(radio, "_wpa_supplicant.conf");
	delete_ath9k_devices(phy_name(radio).c_str());
	tx_debug(1, "mac80211: leave %s", "deconfigure_single_ath9k");
}

// The daemons are stopped before the interfaces they serve are removed. Each radio then goes
// through the teardown of its own driver family, and its "_configured" marker is deleted so that
// it no longer counts as set up.
void deconfigure_wifi(void)
{
	stop_process("wrt-radauth", "Radius daemon");
	stop_process("hostapd", "hostapd daemon");
	stop_process("wpa_supplicant", "wpa_supplicant daemon");
	for (const std::string &path : glob_paths("/var/run/ath*"))
		unlink(path.c_str());
	int count = getdevicecount();
	for (int n = 0; n < count; ++n) {
		char dev[16];
		tx_snprintf(dev, sizeof(dev), "wlan%d", n);
		led_of(dev, LED_SEC0, LED_SEC1, LED_OFF);
		led_of(dev, LED_WLAN0, LED_WLAN1, LED_OFF);
		if (is_mac80211(dev))
			deconfigure_single_ath9k(n);
		else
			deconfigure_single_legacy(n);
		remove_file(n, "_configured");
	}
	invalidate_channelcache();
}

void configure_single_ath9k(int radio)
{
	char dev[16];
	tx_snprintf(dev, sizeof(dev), "wlan%d", radio);
	const std::string phy = phy_name(radio);
	tx_debug(1, "mac80211: start %s", "configure_single_ath9k");
	fprintf(stderr, "ath9k configure_single: %s wlan%d\n", phy.c_str(), radio);

	// first phase: interfaces and the daemons' files
	const char *net = wl_get_def(dev, "net_mode", "mixed");
	led_of(dev, LED_WLAN0, LED_WLAN1, LED_OFF);
	if (!strcmp(net, "disabled"))
		return;
	led_of(dev, LED_WLAN0, LED_WLAN1, LED_ON);

	const char *qam = !strcmp(wl_get(dev, "turbo_qam"), "1") ? "1" : "0";
	// The switch sits in a different subdirectory for each driver, the last, empty entry being the
	// phy's own directory. Writing to each avoids having to know the driver.
	for (const char *drv : {"ath10k/", "mt76/", "brcmfmac/", ""})
		write_switch(debugfs(("ieee80211/" + phy + "/" + drv + "turboqam").c_str()), qam);

	int txa = mac80211_get_avail_tx_antenna(dev), rxa = mac80211_get_avail_rx_antenna(dev);
	int tx = txa, rx = rxa;
	// Both settings must be present, otherwise the driver's available values are used for both.
	// With 3 available and 7 asked for, 3 is used and written back, so the settings show what is
	// in effect.
	if (*wl_get(dev, "txantenna") && *wl_get(dev, "rxantenna")) {
		long want_tx = wl_num(dev, "txantenna", txa, 1, 255);
		long want_rx = wl_num(dev, "rxantenna", rxa, 1, 255);
		tx = int(std::min<long>(txa, want_tx));
		rx = int(std::min<long>(rxa, want_rx));
		if (txa < want_tx || rxa < want_rx) {
			nvram_nseti(tx, "%s_txantenna", dev);
			nvram_nseti(rx, "%s_rxantenna", dev);
		}
	}
	mac80211_set_antennas(dev, tx, rx);

	const char *mode = wl_get_def(dev, "mode", "ap");
	bool adhoc = false;
	if (in(mode, {"ap", "wdsap", "apup", "sta", "wet"}))
		eval("iw", phy.c_str(), "interface", "add", dev, "type", "managed");
	else if (!strcmp(mode, "wdssta"))
		eval("iw", phy.c_str(), "interface", "add", dev, "type", "managed", "4addr", "on",
		     "mtikwds", "off");
	else if (!strcmp(mode, "wdssta_mtik"))
		eval("iw", phy.c_str(), "interface", "add", dev, "type", "managed", "4addr", "on",
		     "mtikwds", "on");
	else if (!strcmp(mode, "mesh")) {
		join_args j = join_of(dev);
		// A mesh with a passphrase is created without its mesh_id; an open one gets it at once.
		if (wl_akm_has(dev, "psk") || wl_akm_has(dev, "psk2") || wl_akm_has(dev, "psk3"))
			eval("iw", phy.c_str(), "interface", "add", dev, "type", "mp");
		else
			eval("iw", phy.c_str(), "interface", "add", dev, "type", "mp", "mesh_id",
			     wl_get(dev, "ssid"));
		if (j.wide)
			eval("iw", "dev", dev, "set", "freq", j.channel.c_str(), j.ht.c_str(),
			     j.centre.c_str());
		else
			eval("iw", "dev", dev, "set", "freq", j.channel.c_str(), j.ht.c_str());
	} else {
		// This branch takes every mode not named above, "infra" included. The interface must be up
		// before iw can join an ad-hoc network on it.
		eval("iw", phy.c_str(), "interface", "add", dev, "type", "ibss");
		ifconfig(dev, IFUP, nullptr, nullptr);
		join_args j = join_of(dev);
		if (j.wide)
			eval("iw", "dev", dev, "ibss", "join", wl_get(dev, "ssid"), j.channel.c_str(),
			     j.ht.c_str(), j.centre.c_str());
		else
			eval("iw", "dev", dev, "ibss", "join", wl_get(dev, "ssid"), j.channel.c_str(),
			     j.ht.c_str());
		adhoc = true;
	}

	// Stored only when unset, and before a cloned address is applied below, so the setting records
	// the address the interface came with.
	if (!*wl_get(dev, "hwaddr")) {
		char mac[32] = "";
		get_interface_mac(dev, mac);
		if (*mac)
			nvram_nset(mac, "%s_hwaddr", dev);
	}
	long distance = wl_num(dev, "distance", 500, -1, 1000000);
	eval("iw", "phy", phy.c_str(), "set", "distance",
	     distance < 1 ? "auto" : num_text(distance).c_str());
	eval("iw", "dev", dev, "set", "power_save", "off");
	setRTS(dev);

	bool station;
	// A plain station clones def_hwaddr, the other client modes def_whwaddr. The zero address
	// counts as not set. Here station becomes the marker for the first virtual interface handled
	// below, not a lasting property of the radio.
	if (station_family(mode)) {
		const char *clone = nvram_safe_get(!strcmp(mode, "sta") ? "def_hwaddr" : "def_whwaddr");
		if (nvram_match("mac_clone_enable", "1") && *clone &&
		    strcmp(clone, "00:00:00:00:00:00") && valid_mac(clone))
			set_hwaddr(dev, clone);
		write_supplicant_config(dev, adhoc);
		station = true;
	} else {
		write_hostapd_config(dev, 1, 0);
		station = false;
	}

	char vif[IFNAME_BUF + 8];
	int k = 0;
	foreach_word(vif, wl_get(dev, "vifs"), next)
	{
		++k; // the virtual interface's own position in the list, disabled ones counted
		if (!valid_ifname(vif) || !strcmp(wl_get(vif, "mode"), "disabled"))
			continue;
		if (!strcmp(wl_get(vif, "mode"), "mesh")) {
			if (wl_akm_has(vif, "psk") || wl_akm_has(vif, "psk2") || wl_akm_has(vif, "psk3"))
				eval("iw", phy.c_str(), "interface", "add", vif, "type", "mp");
			else
				eval("iw", phy.c_str(), "interface", "add", vif, "type", "mp", "mesh_id",
				     wl_get(vif, "ssid"));
			write_supplicant_config(vif, 0);
		} else {
			// Under a client radio the first virtual interface is created here, and its hostapd
			// section is written with the flag set. The flag is then cleared, so later ones are
			// not created in this loop.
			if (station)
				eval("iw", phy.c_str(), "interface", "add", vif, "type", "managed");
			write_hostapd_config(dev, station, k);
		}
		frame_compression(vif);
		setRTS(vif);
		station = false;
	}
	frame_compression(dev);

	// second phase: daemons, addresses and bridges
	int limit = is_ath5k(dev) ? 40 : 20;
	long w = atol(wl_get(dev, "channelbw"));
	// Limits the width to what the driver's switch takes: 80 becomes 20, or 40 on ath5k, 5 stays
	// 5, and 1 becomes 2.
	w = w < 2 ? 2 : w >= limit ? limit : w;
	write_switch(debugfs(("ieee80211/" + phy + "/" + (is_ath5k(dev) ? "ath5k" : "ath9k") +
			      "/chanbw").c_str()),
		     num_text(w).c_str());

	const char *vifs = wl_get(dev, "vifs");
	long debug = wl_num(dev, "wpa_debug", 0, 0, 3);
	const char *sw = debug == 1 ? "-Bds" : debug == 2 ? "-Bdds" : debug == 3 ? "-Bddds" : "-B";
	char pid[64], conf[64], drv_if[IFNAME_BUF + 4], hostap[64];
	tx_snprintf(pid, sizeof(pid), "/var/run/%s_wpa_supplicant.pid", dev);
	tx_snprintf(conf, sizeof(conf), "/tmp/%s_wpa_supplicant.conf", dev);
	tx_snprintf(drv_if, sizeof(drv_if), "-i%s", dev);
	tx_snprintf(hostap, sizeof(hostap), "/tmp/%s_hostap.conf", dev);
	eval("iw", "phy", phy.c_str(), "set", "txpower", "fixed", txpower(radio).c_str());
	char br[IFNAME_BUF] = "";
	getBridge(dev, br);
	// Needs both the setting, which defaults to on, and a bridge name, because wpa_supplicant's -b
	// cannot be given an empty one.
	const bool dev_bridged = !strcmp(wl_get_def(dev, "bridged", "1"), "1") && *br;

	if (station_family(mode)) {
		// ap ends as the position of the first enabled access point in the list, or else of the
		// last enabled entry; 0 means none. With wlan0.1 disabled and wlan0.2 an access point it
		// is 2. Disabled entries must be counted here as in the loop that wrote the files, or the
		// socket name below would point to the wrong interface.
		int ap = 0;
		k = 0;
		foreach_word(vif, vifs, next)
		{
			++k;
			if (!strcmp(wl_get(vif, "net_mode"), "disabled") ||
			    !strcmp(wl_get(vif, "mode"), "disabled"))
				continue;
			ap = k;
			if (in(wl_get(vif, "mode"), {"ap", "wdsap"}))
				break;
		}
		if (ap) {
			if (strcmp(mode, "mesh"))
				run_hostapd(hostap, dev);
			char ctrl[80];
			// hostapd's control socket for that interface, for instance /var/run/hostapd/wlan0.2.
			// It is handed to the supplicant with -H, which is why hostapd is started before it in
			// those modes.
			tx_snprintf(ctrl, sizeof(ctrl), "/var/run/hostapd/%s.%d", dev, ap);
			if (in(mode, {"mesh", "infra"})) {
				if (dev_bridged)
					start_supplicant({"wpa_supplicant", "-P", pid, "-b", br, sw,
							  "-Dnl80211", drv_if, "-c", conf});
				else
					start_supplicant({"wpa_supplicant", "-P", pid, sw, "-Dnl80211",
							  drv_if, "-c", conf});
			} else if (in(mode, {"wdssta", "wdssta_mtik", "wet"}) && dev_bridged)
				start_supplicant({"wpa_supplicant", "-P", pid, "-b", br, sw, "-Dnl80211",
						  drv_if, "-H", ctrl, "-c", conf});
			else
				start_supplicant({"wpa_supplicant", "-P", pid, sw, "-Dnl80211", drv_if,
						  "-H", ctrl, "-c", conf});
			// For mesh this is the first start of hostapd, after the supplicant; the call above
			// leaves mesh out.
			if (in(mode, {"mesh", "infra"}))
				run_hostapd(hostap, dev);
		} else if (strcmp(mode, "tdma")) {
			// No virtual interface is active, so the supplicant runs without -H. A plain "sta"
			// gets no -b, because an ordinary station cannot carry other hosts' frames through a
			// bridge.
			if (in(mode, {"wdssta", "mesh", "wdssta_mtik", "wet"}) && dev_bridged)
				start_supplicant({"wpa_supplicant", "-P", pid, "-b", br, sw, "-Dnl80211",
						  drv_if, "-c", conf});
			else
				start_supplicant({"wpa_supplicant", "-P", pid, sw, "-Dnl80211", drv_if,
						  "-c", conf});
		}
	} else
		run_hostapd(hostap, dev);

	// A station is addressed only when bridged is exactly "0"; with "1" it is neither given an
	// address nor added to a bridge here.
	if (!strcmp(mode, "sta")) {
		if (!strcmp(wl_get_def(dev, "bridged", "1"), "0"))
			routed(dev);
	} else if (!strcmp(wl_get_def(dev, "bridged", "1"), "1")) {
		bridged_up(dev);
		ifconfig(dev, IFUP, "0.0.0.0", nullptr);
	} else
		routed(dev);

	foreach_word(vif, vifs, next)
	{
		if (!valid_ifname(vif))
			continue;
		const char *m = wl_get(vif, "mode");
		// A mesh interface has a configuration file of its own and so gets its own supplicant,
		// beside the one of the radio. It is then bridged or addressed like the others; only "sta"
		// is passed over.
		if (!strcmp(m, "mesh")) {
			char vbr[IFNAME_BUF] = "", vif_arg[IFNAME_BUF + 4], vconf[80];
			tx_snprintf(vif_arg, sizeof(vif_arg), "-i%s", vif);
			tx_snprintf(vconf, sizeof(vconf), "/tmp/%s_wpa_supplicant.conf", vif);
			if (!strcmp(wl_get(vif, "bridged"), "1") && *getBridge(vif, vbr))
				start_supplicant({"wpa_supplicant", "-b", vbr, sw, "-Dnl80211", vif_arg,
						  "-c", vconf});
			else
				start_supplicant({"wpa_supplicant", sw, "-Dnl80211", vif_arg, "-c", vconf});
		}
		if (strcmp(m, "sta")) {
			if (!strcmp(wl_get_def(vif, "bridged", "1"), "1"))
				bridged_up(vif);
			else
				routed(vif);
		}
	}

	if (in(mode, {"ap", "wdsap", "apup"})) {
		// Ten WDS slots. One is used when it has a valid interface name and peer MAC and is not
		// switched off with "0". The peer is set while the link is still down, before the address
		// call brings it up.
		for (int i = 1; i <= 10; ++i) {
			char key[48];
			tx_snprintf(key, sizeof(key), "%s_wds%d_if", dev, i);
			const char *wdsif = ifname_setting(key);
			tx_snprintf(key, sizeof(key), "%s_wds%d_hwaddr", dev, i);
			const char *peer = nvram_safe_get(key);
			if (!*wdsif || nvram_nmatch("0", "%s_wds%d_enable", dev, i) || !*peer)
				continue;
			if (!checked_value(TAG, key, peer, check::mac))
				continue;
			eval("iw", phy.c_str(), "interface", "add", wdsif, "type", "wds");
			eval("iw", "dev", wdsif, "set", "peer", peer);
			ifconfig(wdsif, IFUP, "0.0.0.0", nullptr);
		}
	}
	eval("iw", "dev", dev, "set", "txpower", "fixed", txpower(radio).c_str());
	if (is_ath9k(dev))
		write_switch(debugfs(("ieee80211/" + phy + "/ath9k/ani").c_str()),
			     num_text(wl_num(dev, "intmit", 1, -1, 1)).c_str());
	if (has_airtime_fairness(dev))
		write_switch(debugfs(("ieee80211/" + phy + "/airtime_flags").c_str()),
			     wl_num(dev, "atf", 1, 0, 1) == 1 ? "3" : "0");
	tx_debug(1, "mac80211: leave %s", "configure_single_ath9k");
}

void configure_single(int radio)
{
	char dev[16];
	tx_snprintf(dev, sizeof(dev), "wlan%d", radio);
	led_of(dev, LED_SEC0, LED_SEC1, LED_OFF);
	if (is_mac80211(dev))
		configure_single_ath9k(radio);
	else
		configure_single_legacy(radio);
	char path[64];
	tx_snprintf(path, sizeof(path), "/tmp/wlan%d_configured", radio);
	// An empty marker that the radio was handled; a disabled radio gets one too, since the
	// configuring call simply returns. O_NOFOLLOW refuses a symbolic link planted at this name in
	// /tmp.
	int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
	if (fd >= 0)
		close(fd);
}

void configure_wifi(void)
{
	// a board without radios has no drivers to load, no radios to wait for and nothing to
	// configure: only what an earlier configuration left is taken down
	if (getdevicecount() == 0) {
		deconfigure_wifi();
		return;
	}
	// The drivers come first because the radios and their type can be examined only once they are
	// loaded. Whatever an earlier run left is then torn down before anything is created.
	start_wifi_drivers();
	const char *sfe = nvram_safe_get("sfe");
	writeproc("/proc/sys/dev/nss/general/redirect", in(sfe, {"3", "5"}) ? "1" : "0");
	invalidate_channelcache();
	deconfigure_wifi();
	int count = getdevicecount();
	bool mac80211 = false;
	for (int i = 0; i < count && !mac80211; ++i) {
		char dev[16];
		tx_snprintf(dev, sizeof(dev), "wlan%d", i);
		mac80211 = is_mac80211(dev);
	}
	// The country is set before the radios are configured and again afterwards, each time followed
	// by adjust_regulatory for every radio. It is skipped when none uses mac80211.
	if (mac80211)
		set_regulatory();
	for (int i = 0; i < count; ++i)
		adjust_regulatory(i);
	// Runs from the highest radio down to wlan0, removing each marker just before that radio is
	// set up again.
	for (int i = count - 1; i >= 0; --i) {
		remove_file(i, "_configured");
		configure_single(i);
	}
	if (mac80211)
		set_regulatory();
	for (int i = 0; i < count; ++i)
		adjust_regulatory(i);
	for (int i = 0; i < count; ++i)
		// the power of radio i goes to radio i's own phy
		eval("iw", "phy", phy_name(i).c_str(), "set", "txpower", "fixed", txpower(i).c_str());
	invalidate_channelcache();
	eval("killall", "-9", "roaming_daemon");

	count = getdevicecount();
	for (int i = 0; i < count; ++i) {
		char key[48];
		tx_snprintf(key, sizeof(key), "wlan%d_br1_enable", i);
		// Defaults are written only where the setting is absent, so a value the user chose is
		// kept.
		if (!nvram_exists(key))
			nvram_set(key, "0");
		tx_snprintf(key, sizeof(key), "wlan%d_br1_ipaddr", i);
		if (!nvram_exists(key))
			nvram_set(key, "0.0.0.0");
		tx_snprintf(key, sizeof(key), "wlan%d_br1_netmask", i);
		if (!nvram_exists(key))
			nvram_set(key, "255.255.255.0");
		if (nvram_nmatch("1", "wlan%d_br1_enable", i)) {
			// An existing br1 is taken down and deleted, then built anew, so ports and options of
			// an earlier run do not survive.
			ifconfig("br1", 0, nullptr, nullptr);
			br_del_bridge("br1");
			br_add_bridge("br1");
			br_set_stp_state("br1", getBridgeSTP("br1"));
			br_set_bridge_max_age("br1", getBridgeMaxAge("br1"));
			br_set_bridge_forward_delay("br1", getBridgeForwardDelay("br1"));
			const char *ip = nvram_nget("wlan%d_br1_ipaddr", i);
			const char *mask = nvram_nget("wlan%d_br1_netmask", i);
			if (strcmp(ip, "0.0.0.0") && valid_ipv4(ip) && valid_ipv4_netmask(mask)) {
				ifconfig("br1", IFUP, ip, mask);
				br_set_stp_state("br1", getBridgeSTP("br1"));
			}
		}
	}
	for (int i = 0; i < count; ++i) {
		for (int w = 1; w <= 10; ++w) {
			char key[48];
			tx_snprintf(key, sizeof(key), "wlan%d_wds%d_enable", i, w);
			if (!nvram_exists(key))
				nvram_set(key, "0");
			long enable = atol(nvram_safe_get(key));
			tx_snprintf(key, sizeof(key), "wlan%d_wds%d_if", i, w);
			const char *wdsif = ifname_setting(key);
			if (!*wdsif)
				continue;
			// Each named link is taken down first, so enable 0 leaves it down. 1 gives it an
			// address of its own, 2 puts it into br1 if this radio has br1 enabled, and 3 into the
			// bridge configured for the link.
			ifconfig(wdsif, 0, nullptr, nullptr);
			if (enable == 1) {
				const char *ip = nvram_nget("wlan%d_wds%d_ipaddr", i, w);
				const char *mask = nvram_nget("wlan%d_wds%d_netmask", i, w);
				if (valid_ipv4(ip) && valid_ipv4_netmask(mask))
					ifconfig(wdsif, IFUP, ip, mask);
			} else if (enable == 2 && nvram_nmatch("1", "wlan%d_br1_enable", i)) {
				ifconfig(wdsif, IFUP, nullptr, nullptr);
				br_add_interface("br1", wdsif);
			} else if (enable == 3) {
				ifconfig(wdsif, IFUP, nullptr, nullptr);
				char br[IFNAME_BUF];
				if (*getBridge(wdsif, br))
					br_add_interface(br, wdsif);
			}
		}
	}
	char mac[MAC_BUF];
	if (get_hwaddr("wlan0", mac) == 0)
		nvram_set("wl0_hwaddr", mac);
	set_lan_hwaddr(nvram_safe_get("lan_ifname"));
	eval("startservice", "resetleds", "-f");
	for (int p = 0; p < 3; ++p)
		write_switch(debugfs(("ieee80211/phy" + std::to_string(p) + "/ath11k/ext_rx_stats").c_str()),
			     "1");
}

void start_configurewifi(void)
{
	configure_wifi();
}

void start_deconfigurewifi(void)
{
	deconfigure_wifi();
}
